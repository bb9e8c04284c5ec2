#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vornel::helper::test {

// The message of what the action raises, or "no error".
inline std::string errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

} // namespace vornel::helper::test
