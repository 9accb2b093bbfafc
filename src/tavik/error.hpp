#pragma once
// Errors are values: an `Error` is the underlying failure plus the context texts that were
// attached to it on its way up, and `Result<T>` carries either a value or such an error.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tavik {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error for a failed system call, worded the way the platform words it:
    // "No such file or directory (os error 2)".
    static Error from_errno(int err);
    static Error from_error_code(const std::error_code& ec);

    // Attach a context text on top; the previous outermost text becomes the first cause.
    Error& context(std::string outer) & {
        chain_.push_back(std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && {
        chain_.push_back(std::move(outer));
        return std::move(*this);
    }

    // The short form: the outermost text.
    const std::string& message() const;
    // Texts below the outermost, from the next context text down to the underlying error.
    std::vector<std::string> causes() const;
    // The underlying error's own text.
    const std::string& root() const;
    // The errno of the failed system call the error started from (from_errno, or a system
    // error code); 0 for any other error. Context texts keep it.
    int os_error() const { return os_error_; }

    // "outer: cause: root" — for log fields and one-line replies that want the whole chain.
    std::string chain_text() const;
    // The report form printed after "Error: " when a command fails (message, then "Caused by:").
    std::string report() const;

private:
    std::vector<std::string> chain_;  // innermost first
    int os_error_ = 0;
};

// `[[nodiscard]]`: a dropped result is a dropped failure, and the build turns that warning into
// an error. A call that truly means to ignore one says so with a commented `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }

// Attach a fixed context text to a failed result, pass a success through untouched.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view text) {
    if (!r) r.error().context(std::string(text));
    return std::move(r);
}

// Attach a context text built only on failure.
template <class T, class F>
Result<T> with_context_fn(Result<T>&& r, F&& make) {
    if (!r) r.error().context(std::string(make()));
    return std::move(r);
}

}  // namespace tavik

// Propagation: evaluates to the value, or returns the error from the enclosing function.
#define TAVIK_TRY_CONCAT2(a, b) a##b
#define TAVIK_TRY_CONCAT(a, b) TAVIK_TRY_CONCAT2(a, b)
#define TRY(...)                                                                          \
    ({                                                                                    \
        auto&& TAVIK_TRY_CONCAT(_try_, __LINE__) = (__VA_ARGS__);                         \
        if (!TAVIK_TRY_CONCAT(_try_, __LINE__))                                           \
            return std::unexpected(std::move(TAVIK_TRY_CONCAT(_try_, __LINE__)).error()); \
        std::move(TAVIK_TRY_CONCAT(_try_, __LINE__)).value();                             \
    })
// Inside coroutines (HACKING.md, coroutine rule 5) the forms are statements: g++ 12 cannot
// compile `co_return` (or `co_await`) inside a statement expression.
//   CO_TRY_LET(auto port, co_await read_port());   // declares `port` with the value
//   CO_TRY_VOID(co_await write_lock());
#define CO_TRY_LET(decl, ...)                                                               \
    auto TAVIK_TRY_CONCAT(_co_try_, __LINE__) = (__VA_ARGS__);                              \
    if (!TAVIK_TRY_CONCAT(_co_try_, __LINE__))                                              \
        co_return std::unexpected(std::move(TAVIK_TRY_CONCAT(_co_try_, __LINE__)).error()); \
    decl = std::move(TAVIK_TRY_CONCAT(_co_try_, __LINE__)).value()
#define CO_TRY_VOID(...)                                                                        \
    do {                                                                                        \
        auto TAVIK_TRY_CONCAT(_co_try_, __LINE__) = (__VA_ARGS__);                              \
        if (!TAVIK_TRY_CONCAT(_co_try_, __LINE__))                                              \
            co_return std::unexpected(std::move(TAVIK_TRY_CONCAT(_co_try_, __LINE__)).error()); \
    } while (0)
