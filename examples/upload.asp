<%@ Language="VBScript" CodePage="936" %>
<%
Option Explicit
' Receives the post of form.html through PallunUP.dll, saves the files and
' shows every field that arrived. Everything echoed is HTML-encoded: field
' names, file names, values and messages all come from the visitor.
'
' Read nothing of Request.Form before GetInfo: the component reads the raw
' body with Request.BinaryRead, which ASP refuses once the form was parsed.
Response.CharSet = "gbk"

If Request.ServerVariables("REQUEST_METHOD") <> "POST" Then
  Response.Redirect "form.html"
End If

Dim up, saved, i, name, value
Set up = Server.CreateObject("Pallun.upload")
up.AllowExts = "jpg,jpeg,gif,png,txt,pdf,zip"   ' accepted extensions; empty accepts all
up.MaxSize = 2097152                             ' largest file, in bytes (2 MB)
up.TempPath = "D:\pallun\temp"                   ' both folders outside the web root
up.UpTo = "D:\pallun\uploads"
up.GetInfo
saved = up.SaveAll(False)                        ' False: never overwrite a file already there
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="gbk">
<title>PallunUP example: upload result</title>
</head>
<body>
<h1>Upload result</h1>
<p><%= up.Fields %> field(s), <%= Server.HTMLEncode(up.Files) %> of them file(s).
<% If saved Then %>The files were saved.<% Else %>The files were not all saved: see the errors below.<% End If %></p>

<table border="1" cellpadding="4">
  <tr><th>#</th><th>Field</th><th>File name</th><th>Size (bytes)</th><th>Value</th></tr>
<%
For i = 0 To up.Fields - 1
  name = up.FieldName(i)
  value = up.Request(name)   ' text for a text field, the bytes of the file for a file
%>
  <tr>
    <td><%= i %></td>
    <td><%= Server.HTMLEncode(name) %></td>
<% If VarType(value) = vbString Then %>
    <td></td>
    <td><%= up.FileSize(name) %></td>
    <td><%= Server.HTMLEncode(value) %></td>
<% Else %>
    <td><%= Server.HTMLEncode(up.FileName(name)) %></td>
    <td><%= up.FileSize(name) %></td>
    <td>(file data, <%= LenB(value) %> bytes)</td>
<% End If %>
  </tr>
<% Next %>
</table>

<% If up.Errors <> "" Then %>
<h2>Errors</h2>
<p><%= Server.HTMLEncode(up.Errors) %></p>
<% End If %>
<p><a href="form.html">Upload more</a></p>
</body>
</html>
