# The Debian packages the Windows build and its Wine tests need (sourced).
windows_packages=(g++-mingw-w64-i686 mingw-w64-tools libwine-dev locales wine wine32:i386 python3)
