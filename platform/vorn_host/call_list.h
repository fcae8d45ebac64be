// The answer of the console command "calls": the live calls of the host's call table, each as
// {"call-id":ID,"status":STATUS,"dir":"in"|"out","properties":{...}} in call id order.
#pragma once

#include <string>

class VORN_Driver;

namespace vorn {

// A JSON array; the global lock must be held.
std::string calls_json(VORN_Driver &driver);

}  // namespace vorn
