#pragma once
// Owned backing for catalogue and grant views built at run time (the build tool, tests): every
// text and list is kept here once and never moves, so the views into it stay valid as long as
// the store lives.

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::desktop::permissions {

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::string_view text(std::string s) { return texts_.emplace_back(std::move(s)); }

    template <class T>
    std::span<const T> keep(std::vector<T> items) {
        auto held = std::make_shared<const std::vector<T>>(std::move(items));
        std::span<const T> view(*held);
        kept_.push_back(std::move(held));
        return view;
    }

    // Texts kept, in the order given.
    std::span<const std::string_view> names(const std::vector<std::string>& items) {
        std::vector<std::string_view> views;
        views.reserve(items.size());
        for (const auto& s : items) views.push_back(text(s));
        return keep(std::move(views));
    }

private:
    std::deque<std::string> texts_;  // a deque never moves what it holds
    std::vector<std::shared_ptr<const void>> kept_;
};

}  // namespace tavik::desktop::permissions
