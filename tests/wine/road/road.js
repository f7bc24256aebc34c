// The component from JScript: literals, variables, a parenthesised argument,
// omitted optional arguments (SaveAll(), Save(name)), a Chromium form body.
// Every value is recorded as one JSON line; any failure ends the page.
//   cscript road.js BODY RESULT-FILE
var args = WScript.Arguments;
var ctx = new ActiveXObject("PallunTest.Context");
ctx.OpenLog(args.Item(1));
ctx.LoadBody(args.Item(0));
ctx.SessionID = "192837465";

var up = new ActiveXObject("Pallun.upload");
up.OnStartPage(ctx);
up.AllowExts = "jpg";
up.MaxSize = 102400;
var temp = "C:\\pallun_road\\temp";
up.TempPath = temp;
up.UpTo = "C:\\pallun_road\\js";
up.GetInfo();
ctx.Record("FieldName(0)", up.FieldName(0));
var i = 2;
ctx.Record("FieldName(2)", up.FieldName(i));
var name = "title";
ctx.Record("Request(\"title\")", up.Request(name));
ctx.Record("FileSize(\"file1\")", up.FileSize(("file1")));
ctx.Record("SaveAll", up.SaveAll());
ctx.Record("Save(\"file1\")", up.Save("file1"));
ctx.Record("Errors", up.Errors());
up.OnEndPage();
up = null;
WScript.Quit(10);
