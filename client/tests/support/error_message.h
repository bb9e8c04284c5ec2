#pragma once

#include <QString>

namespace velmira::test {

// The message of the exception of type E that `call` throws, or the empty
// text when it returns.
template <typename E, typename F>
QString messageOf(F &&call)
{
    try {
        call();
    } catch (const E &error) {
        return error.message();
    }
    return QString();
}

} // namespace velmira::test
