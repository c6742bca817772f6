#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// Command-line options as Go's flag package reads them, shared by both programs: "-name" or
// "--name", a boolean also as "-name=value", a text as "-name value" or "-name=value"; parsing
// stops at the first argument that is not an option, or after "--". A complaint and the usage
// go to standard error.
namespace kelposmgr::flags {

// The error of -h and -help: the usage was printed and the program ends with status 0.
inline constexpr std::string_view kErrHelp = "flag: help requested";
bool IsHelpRequest(const Error& err);

class FlagSet {
  public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    // The target's value before parsing is the default shown in the usage.
    void Bool(std::string name, bool* target, std::string usage);
    void String(std::string name, std::string* target, std::string usage);

    Error Parse(const std::vector<std::string>& args);
    // "Usage of <set>:" and every flag in name order, on standard error.
    void PrintUsage() const;

  private:
    struct Flag {
        std::string name;
        std::string usage;
        bool* boolean = nullptr;
        std::string* text = nullptr;
        std::string default_text;
    };
    const Flag* Find(std::string_view name) const;
    Error Complain(std::string message) const;

    std::string name_;
    std::vector<Flag> flags_;
};

}  // namespace kelposmgr::flags
