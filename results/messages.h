// The component's fixed messages, recorded in the error log exactly as they stand.
#pragma once

namespace pallun::messages {

inline constexpr char16_t kBadTempFolder[] = u"错误的临时文件夹路径，请确认其是物理路径";
inline constexpr char16_t kNoSaveFolder[] = u"未指定要保存文件的路径";
inline constexpr char16_t kChooseFile[] = u"请选择您要上传的文件";
// "." + extension + kTypeNotAllowed
inline constexpr char16_t kTypeNotAllowed[] = u" 类型文件不允许上传";
// kSizeOverLimit + the limit as max_size_text_ shows it
inline constexpr char16_t kSizeOverLimit[] = u"文件大小超出限制：";
inline constexpr char16_t kTempWriteFailed[] = u"写临时文件时出错，请确认临时目录是否允许写入";
inline constexpr char16_t kFileExists[] = u"文件已经存在";
inline constexpr char16_t kNotAFile[] = u"非文件类型表单项，无法读取数据";
// Save of a name that matches no field of the posted form.
inline constexpr char16_t kNoSuchField[] = u"找不到指定的表单项";

// The file name and extension a text field shows.
inline constexpr char16_t kNonFile[] = u"NonFile";
inline constexpr char16_t kNonFileExt[] = u"NonFileExt";

inline constexpr char16_t kCopyright[] = u"PallunUP.dll 文件上传组件　版权所有 (C) Pallun 软件工作室";
inline constexpr char16_t kHelp[] =
    u"<script language=\"JavaScript\">window.open(\"http://www.pallun.example/Help/PallunUP/\");</script>";

}  // namespace pallun::messages
