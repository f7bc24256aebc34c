/*
 * Turns the text of one step into a checked Step, then carries that Step out on an upload object
 * and gives back its result as JSON text. ParseStep finds the member in a constant table, which
 * says whether it may stand bare, be put or be called, and with how many arguments. RunStep relies
 * on those checks, so a Step should come from ParseStep; what is left to it is converting the JSON
 * arguments to the object's types. Bad syntax ends in StepError, while an argument of the wrong
 * kind fails with a type mismatch when the step runs.
 */
#include "host/steps.h"

#include <charconv>
#include <cstring>

#include "host/json_text.h"
#include "platform/posix/posix_platform.h"

namespace pallun::host {

namespace {

enum class Param { Text, Bool, Variant };

struct MemberInfo {
  const char* name;
  bool bare;                  // may be written without arguments
  bool put;                   // a property put (Member=TEXT)
  // -1 refuses parentheses altogether, whereas 0 also accepts an empty pair: "SaveAll()" parses,
  // "Files()" does not.
  int required;               // arguments that a call must give
  // Its size is the upper limit ParseStep sets on the arguments; the conversions themselves are
  // chosen in RunStep.
  std::vector<Param> params;  // every parameter a call may give
};

const std::vector<MemberInfo>& Members() {
  // Built once, on first use, and kept to the end of the program, so the pointers FindMember
  // returns stay valid. A new row also needs its branch in RunStep: without one a call ends in
  // StepError, and a put returns "null" without doing anything.
  static const std::vector<MemberInfo> members = {
      {"OnStartPage", true, false, 0, {}},
      {"OnEndPage", true, false, 0, {}},
      {"AllowExts", false, true, 0, {}},
      {"MaxSize", false, true, 0, {}},
      {"TempPath", false, true, 0, {}},
      {"UpTo", false, true, 0, {}},
      {"GetInfo", true, false, 0, {}},
      {"Save", false, false, 1, {Param::Text, Param::Bool, Param::Text}},
      {"SaveAll", true, false, 0, {Param::Bool}},
      {"FileName", false, false, 1, {Param::Text}},
      {"FileSize", false, false, 1, {Param::Text}},
      {"FileExt", false, false, 1, {Param::Text}},
      {"Request", false, false, 1, {Param::Text}},
      {"FieldName", false, false, 1, {Param::Variant}},
      {"Errors", true, false, 0, {}},
      {"CurrError", true, false, -1, {}},
      {"Fields", true, false, -1, {}},
      {"Files", true, false, -1, {}},
      {"AppPath", true, false, -1, {}},
      {"Copyright", true, false, -1, {}},
      {"Help", true, false, -1, {}},
  };
  return members;
}

// The match is exact, case included: "save" finds nothing and yields null.
const MemberInfo* FindMember(const std::string& name) {
  for (const MemberInfo& info : Members()) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

// Numbers and booleans are accepted as text, null becomes the empty text, and arrays and objects
// are a type mismatch.
Text JsonText(const nlohmann::json& value, const Platform& platform) {
  if (value.is_string()) return posix::FromUtf8(value.get_ref<const std::string&>());
  if (value.is_null()) return Text();
  if (value.is_boolean()) return value.get<bool>() ? u"True" : u"False";
  if (value.is_number_integer()) return text::FromAscii(std::to_string(value.get<std::int64_t>()));
  if (value.is_number()) {
    char buf[64];
    // Writes the shortest form that reads back as the same double, whatever the locale: 1.50
    // becomes "1.5". Such a form fits well within 64 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
    return text::FromAscii(std::string_view(buf, end - buf));
  }
  throw platform.Fail(hr::TypeMismatch);
}

// Any number but zero is true, so 0.5 and -1 are too. A string is a type mismatch, even "true" in
// quotes.
bool JsonBool(const nlohmann::json& value, const Platform& platform) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0;
  throw platform.Fail(hr::TypeMismatch);
}

Value JsonVariant(const nlohmann::json& value) {
  if (value.is_null()) return Empty{};
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    // 2147483647 stays a 32-bit integer; 2147483648 is passed on as a double.
    if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<std::int32_t>(n);
    return static_cast<double>(n);
  }
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return posix::FromUtf8(value.get_ref<const std::string&>());
  return Null{};  // arrays and objects: a value no coercion accepts
}

std::string Result(const Value& value) {
  std::string out;
  AppendJsonValue(out, value);
  return out;
}

std::string Result(const Text& text) { return Result(Value(text)); }

}  // namespace

Step ParseStep(const std::string& raw) {
  Step step;
  step.raw = raw;
  // Whichever sign comes first decides the form: "UpTo=a(b" is a put of "a(b", and Save("a=b") is
  // a call.
  const std::size_t name_end = raw.find_first_of("=(");
  step.member = raw.substr(0, name_end);
  const MemberInfo* info = FindMember(step.member);
  if (!info) throw StepError("unknown member '" + step.member + "' in step '" + raw + "'");

  if (name_end == std::string::npos) {
    if (!info->bare)
      throw StepError("step '" + raw + "': " + step.member + " needs " + (info->put ? "=VALUE" : "(ARGS)"));
    step.form = Step::Form::Bare;
    return step;
  }
  if (raw[name_end] == '=') {
    if (!info->put) throw StepError("step '" + raw + "': " + step.member + " is not a settable property");
    step.form = Step::Form::Put;
    // Later '=' signs belong to the value, and "UpTo=" puts an empty text.
    step.put_text = raw.substr(name_end + 1);
    if (step.member == "MaxSize") {
      std::int32_t value = 0;
      const char* begin = step.put_text.data();
      const char* end = begin + step.put_text.size();
      auto [ptr, ec] = std::from_chars(begin, end, value);
      // "10MB" stops at the M, "+5" does not start a number for from_chars, and 2147483648 is out
      // of range; all three are refused here, so RunStep can read the number again without
      // checking.
      if (ec != std::errc() || ptr != end || step.put_text.empty())
        throw StepError("step '" + raw + "': MaxSize takes a 32-bit integer");
    }
    return step;
  }
  // A call: Member(ARGS)
  if (info->put || info->required < 0) throw StepError("step '" + raw + "': " + step.member + " takes no arguments");
  if (raw.back() != ')') throw StepError("step '" + raw + "': a call ends with ')'");
  const std::string args = raw.substr(name_end + 1, raw.size() - name_end - 2);
  nlohmann::json parsed;
  try {
    // The added brackets leave the splitting at commas to the JSON parser, so commas inside
    // strings do no harm. An empty list becomes [], that is, no arguments.
    parsed = nlohmann::json::parse("[" + args + "]");
  } catch (const nlohmann::json::exception& e) {
    throw StepError("step '" + raw + "': arguments are not comma-separated JSON values");
  }
  step.form = Step::Form::Call;
  step.args.assign(parsed.begin(), parsed.end());
  const int given = static_cast<int>(step.args.size());
  if (given < info->required || given > static_cast<int>(info->params.size()))
    throw StepError("step '" + raw + "': " + step.member + " takes " + std::to_string(info->required) + " to " +
                    std::to_string(info->params.size()) + " arguments");
  return step;
}

std::string RunStep(const Step& step, upload& object, const std::shared_ptr<ScriptingContext>& context,
                    const Platform& platform) {
  const std::string& m = step.member;
  const auto& args = step.args;
  // Optional arguments left out at the end become the empty text here, and false in bool_arg.
  auto text_arg = [&](std::size_t i) { return i < args.size() ? JsonText(args[i], platform) : Text(); };
  auto bool_arg = [&](std::size_t i) { return i < args.size() ? JsonBool(args[i], platform) : false; };

  if (step.form == Step::Form::Put) {
    const Text value = posix::FromUtf8(step.put_text);
    if (m == "AllowExts") object.AllowExts(value);
    if (m == "TempPath") object.TempPath(value);
    if (m == "UpTo") object.UpTo(value);
    if (m == "MaxSize") {
      std::int32_t n = 0;
      std::from_chars(step.put_text.data(), step.put_text.data() + step.put_text.size(), n);
      object.MaxSize(n);
    }
    return "null";
  }
  // The comma operator runs the method first and then yields "null" as the step's result.
  if (m == "OnStartPage") return object.OnStartPage(context), "null";
  if (m == "OnEndPage") return object.OnEndPage(), "null";
  if (m == "GetInfo") return object.GetInfo(), "null";
  if (m == "Save") {
    // Coerce every argument before the call, as the dispatch layer does.
    const Text name = text_arg(0);
    const bool overwrite = bool_arg(1);
    const Text new_name = text_arg(2);
    return object.Save(name, overwrite, new_name) ? "true" : "false";
  }
  // Bare "SaveAll" and "SaveAll()" have no argument, so both pass false.
  if (m == "SaveAll") return object.SaveAll(bool_arg(0)) ? "true" : "false";
  if (m == "FileName") return Result(object.FileName(text_arg(0)));
  if (m == "FileSize") return std::to_string(object.FileSize(text_arg(0)));
  if (m == "FileExt") return Result(object.FileExt(text_arg(0)));
  if (m == "Request") return Result(object.Request(text_arg(0)));
  // at(0) relies on ParseStep having demanded one argument.
  if (m == "FieldName") return Result(object.FieldName(JsonVariant(args.at(0))));
  if (m == "Errors") return Result(object.Errors());
  if (m == "CurrError") return Result(object.CurrError());
  if (m == "Fields") return std::to_string(object.Fields());
  if (m == "Files") return Result(object.Files());
  if (m == "AppPath") return Result(object.AppPath());
  if (m == "Copyright") return Result(object.Copyright());
  if (m == "Help") return Result(object.Help());
  throw StepError("unknown member '" + m + "'");
}

}  // namespace pallun::host
