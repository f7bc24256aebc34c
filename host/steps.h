// The page runner's step syntax:
//   Member          a member without arguments (methods and get-only properties)
//   Member=TEXT     a property put; TEXT taken literally (MaxSize takes a 32-bit integer)
//   Member(ARGS)    a call; ARGS are comma-separated JSON values, optional ones left out
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/upload.h"
#include "platform/platform.h"

namespace pallun::host {

// A step that does not follow the syntax or names no member.
class StepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Step {
  enum class Form { Bare, Put, Call };
  std::string raw;
  std::string member;
  Form form = Form::Bare;
  std::string put_text;              // Put
  std::vector<nlohmann::json> args;  // Call
};

// Parses and checks one step (member, form, argument count); throws StepError.
Step ParseStep(const std::string& raw);

// Runs a step on the object; `context` is what OnStartPage is handed. Returns
// the JSON result (null for members without one); a failure that reaches the
// page propagates as pallun::Failure.
std::string RunStep(const Step& step, upload& object, const std::shared_ptr<ScriptingContext>& context,
                    const Platform& platform);

}  // namespace pallun::host
