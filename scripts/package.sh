#!/usr/bin/env bash
# Builds what people install, into dist/:
#  - pallun_<version>_<arch>.deb, the Debian package of `pallun` (CPack's DEB
#    generator over build/default; cmake/Packaging.cmake says what goes where);
#  - PallunUP-<version>-windows.zip for IIS: x86/ and x64/PallunUP.dll (from
#    build/windows and build/windows64, built or brought up to date by
#    scripts/build-dll.sh), the example ASP page and form, INSTALL.txt,
#    THIRD-PARTY.txt and SHA256SUMS of the files in it;
#  - SHA256SUMS of the two.
# The version is the one of project() in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${package_packages[@]}" "${windows_packages[@]}"

# The Linux program and what the package adds to it (the man pages need
# help2man at configure time, so configure again now that it is there).
cmake --preset default >/dev/null
cmake --build --preset default --target pallun pallun_man pallun_changelog
# The DLLs: a no-op when they are up to date (as after the Wine tests).
scripts/build-dll.sh >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)
for dir in build/windows build/windows64; do
  dll_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  if [ "$dll_version" != "$version" ]; then
    echo "package.sh: $dir is version $dll_version, build/default $version" >&2
    exit 1
  fi
done

rm -rf dist build/package
mkdir -p dist

# The Debian package. CPack stages the install into build/default/package.
(cd build/default && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls build/default/package/pallun_"${version}"_*.deb)
cp "$deb" dist/

# The archive for IIS; text files with Windows line ends.
name="PallunUP-${version}-windows"
stage="build/package/$name"
mkdir -p "$stage/x86" "$stage/x64"
cp build/windows/component/com/PallunUP.dll "$stage/x86/"
cp build/windows64/component/com/PallunUP.dll "$stage/x64/"
pages=(upload.asp form.html progress-form.html upload-progress.asp progress.asp)
for f in "${pages[@]}"; do cp "examples/$f" "$stage/"; done
sed "s/@VERSION@/${version}/" packaging/windows/INSTALL.txt >"$stage/INSTALL.txt"
{
  cat <<'HEAD'
What PallunUP.dll contains besides PallunUP's own code
======================================================

Both DLLs are built with Debian's mingw-w64 cross compiler (GCC) and link in,
statically:

- the GNU C++ runtime (libstdc++) and libgcc: GPL-3 with the GCC Runtime
  Library Exception, version 3.1 (text below), which allows distributing the
  program built with them under terms of one's own choice;
- the mingw-w64 runtime: its start-up code (crt) and winpthreads, under the
  licences of the mingw-w64 copyright file below (ZPL-2.1, expat and others;
  winpthreads: expat and BSD-3-clause).

HEAD
  echo "----------------------------------------------------------------------"
  sed -n '/^GCC RUNTIME LIBRARY EXCEPTION/,/^2\. No Weakening of GCC Copyleft/p' /usr/share/doc/libstdc++6/copyright
  sed -n '/^2\. No Weakening of GCC Copyleft/,/^$/{/^2\./d;p}' /usr/share/doc/libstdc++6/copyright | head -n 6
  echo "----------------------------------------------------------------------"
  echo "The mingw-w64 runtime (Debian's /usr/share/doc/mingw-w64-common/copyright):"
  echo
  cat /usr/share/doc/mingw-w64-common/copyright
} >"$stage/THIRD-PARTY.txt"
for f in INSTALL.txt THIRD-PARTY.txt "${pages[@]}"; do
  sed -i 's/\r$//; s/$/\r/' "$stage/$f"
done
(cd "$stage" && sha256sum x64/PallunUP.dll x86/PallunUP.dll INSTALL.txt THIRD-PARTY.txt "${pages[@]}" >SHA256SUMS)
# Fixed dates and order, so the same build gives the same archive.
find "$stage" -exec touch -h -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)" {} +
(cd build/package && find "$name" | LC_ALL=C sort | zip -q -X -D "../../dist/$name.zip" -@)

(cd dist && sha256sum "$(basename "$deb")" "$name.zip" >SHA256SUMS)
echo "package.sh: dist/$(basename "$deb")"
echo "package.sh: dist/$name.zip"
echo "package.sh: dist/SHA256SUMS"
