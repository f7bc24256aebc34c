' An upload page as a site would write it, run twice: once for a form posted
' by Chromium (a title, a photo, a note), saving the photo with Save, once
' for a Firefox form with two files under one name, saving them with SaveAll.
' The stand-in context serves each body; every value the page reads is
' recorded as one JSON line. No error handling: any failure ends the page.
'   cscript road.vbs CHROMIUM-BODY FIREFOX-BODY RESULT-FILE
Const TEMP_FOLDER = "C:\pallun_road\temp"
Const UP_FOLDER = "C:\pallun_road\up"

Set results = CreateObject("PallunTest.Context")
results.OpenLog WScript.Arguments.Item(2)

' The first request: one file, saved by its field name.
Set ctx = CreateObject("PallunTest.Context")
ctx.LoadBody WScript.Arguments.Item(0)
ctx.SessionID = "987654321"
Set up = CreateObject("Pallun.upload")
up.OnStartPage ctx
up.AllowExts = "jpg,txt"
up.MaxSize = 102400
up.TempPath = TEMP_FOLDER
up.UpTo = UP_FOLDER
up.GetInfo
results.Record "Fields", up.Fields
results.Record "Files", up.Files
results.Record "Request(""title"")", up.Request("title")
field = "note"
results.Record "Request(""note"")", up.Request(field)
results.Record "FileName(""file1"")", up.FileName("file1")
results.Record "FileSize(""file1"")", up.FileSize("file1")
results.Record "FileExt(""file1"")", up.FileExt("file1")
results.Record "Save(""file1"")", up.Save("file1")
results.Record "Errors", up.Errors
up.OnEndPage
Set up = Nothing

' The second request: two files under one name, saved with SaveAll.
Set ctx = CreateObject("PallunTest.Context")
ctx.LoadBody WScript.Arguments.Item(1)
ctx.SessionID = "987654321"
Set up = CreateObject("Pallun.upload")
up.OnStartPage ctx
up.AllowExts = "jpg,txt"
up.MaxSize = 102400
up.TempPath = TEMP_FOLDER
up.UpTo = UP_FOLDER
up.GetInfo
results.Record "FieldName(1)", up.FieldName(1)
results.Record "Request(""title"")", up.Request("title")
results.Record "SaveAll(True)", up.SaveAll(True)
results.Record "Errors", up.Errors
results.Record "CurrError", up.CurrError
up.OnEndPage
Set up = Nothing
WScript.Quit 10
