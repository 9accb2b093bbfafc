#pragma once
// A private HOME for the length of a test, without a session bus, so the secret store answers
// from its fallback files at once and nothing touches the user's own data. The previous values
// come back afterwards.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::test_support {

class PrivateHome {
public:
    PrivateHome() {
        for (const char* name : kVariables)
            saved_.emplace_back(name, ::getenv(name) ? std::optional<std::string>(::getenv(name)) : std::nullopt);
        ::setenv("HOME", dir_.path.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~PrivateHome() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path; }

private:
    static constexpr const char* kVariables[] = {"HOME", "DBUS_SESSION_BUS_ADDRESS"};
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavik::test_support
