<%@ Language="VBScript" CodePage="65001" %>
<%
Option Explicit
' How far the upload posted with ?progressid=ID is, as JSON, for the script
' of progress-form.html, which asks every half second. It may run in another
' worker process of the pool than the upload: the progress is kept in shared
' memory. An identifier no upload published reads as zeros, never an error.
Response.ContentType = "application/json"
Response.CharSet = "utf-8"
Response.Expires = -1
Response.AddHeader "Cache-Control", "no-store"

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

Function JsonBool(value)
  If value Then JsonBool = "true" Else JsonBool = "false"
End Function

Dim p
Set p = Server.CreateObject("Pallun.progress")
p.Read CStr(Request.QueryString("progressid"))
Response.Write "{""bytesRead"":" & p.BytesRead & ",""totalBytes"":" & p.TotalBytes & _
               ",""percent"":" & p.Percent & ",""bytesPerSecond"":" & CLng(p.BytesPerSecond) & _
               ",""secondsLeft"":" & p.SecondsLeft & ",""fileName"":" & JsonText(p.FileName) & _
               ",""done"":" & JsonBool(p.Done) & ",""failed"":" & JsonBool(p.Failed) & "}"
%>
