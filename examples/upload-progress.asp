<%@ Language="VBScript" CodePage="65001" %>
<%
Option Explicit
' Receives the post of progress-form.html (into its hidden frame) through
' PallunUP.dll and answers with JSON. The form posts to
' upload-progress.asp?progressid=ID: with that query string the component
' publishes how far GetInfo has read the body under ID, which progress.asp
' reads from another request while this one runs.
'
' Read nothing of Request.Form before GetInfo: the component reads the raw
' body with Request.BinaryRead, which ASP refuses once the form was parsed.
' A large upload needs larger IIS limits (examples/README.md). CodePage
' 65001 sets how this answer is written only: the component reads the post
' in the server's ANSI code page, the encoding progress-form.html is served in.
Server.ScriptTimeout = 3600                      ' seconds: a large upload takes a while
Response.ContentType = "application/json"
Response.CharSet = "utf-8"
Response.Expires = -1

' A JSON string of any text: quotes, backslashes and control characters
' escaped, everything else as it is (the answer is UTF-8: CodePage 65001).
Function JsonText(value)
  Dim i, k, c, controls, out
  controls = ""
  For k = 1 To 31
    controls = controls & Chr(k)
  Next
  out = ""
  For i = 1 To Len(value)
    c = Mid(value, i, 1)
    If c = """" Or c = "\" Then
      out = out & "\" & c
    ElseIf InStr(1, controls, c, vbBinaryCompare) > 0 Or c = Chr(0) Then
      out = out & "\u" & Right("000" & Hex(Asc(c)), 4)
    Else
      out = out & c
    End If
  Next
  JsonText = """" & out & """"
End Function

' Written out: CStr of a Boolean follows the server's language.
Function JsonBool(value)
  If value Then JsonBool = "true" Else JsonBool = "false"
End Function

Dim up, saved, i, name, files
Set up = Server.CreateObject("Pallun.upload")
up.AllowExts = "jpg,jpeg,gif,png,txt,pdf,zip,mp4"   ' accepted extensions; empty accepts all
up.MaxSize = 1073741824                             ' largest file, in bytes (1 GB)
up.TempPath = "D:\pallun\temp"                      ' both folders outside the web root
up.UpTo = "D:\pallun\uploads"
up.GetInfo                                          ' the file parts go to TempPath as they arrive
saved = up.SaveAll(False)                           ' False: never overwrite a file already there

files = ""
For i = 0 To up.Fields - 1
  name = up.FieldName(i)
  If up.FileName(name) <> "NonFile" Then
    If files <> "" Then files = files & ","
    files = files & "{""field"":" & JsonText(name) & ",""name"":" & JsonText(up.FileName(name)) & _
            ",""size"":" & up.FileSize(name) & "}"
  End If
Next
Response.Write "{""saved"":" & JsonBool(saved) & ",""fields"":" & up.Fields & _
               ",""files"":[" & files & "],""errors"":" & JsonText(up.Errors) & "}"
%>
