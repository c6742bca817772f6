#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Small fixed tables, built at compile time so that concurrent readers need no lock.
namespace kelposmgr::records {

template <class V>
struct Entry {
    std::string_view key;
    V value;
};

template <class V, size_t N>
constexpr std::optional<V> Find(const Entry<V> (&table)[N], std::string_view key) {
    for (const auto& entry : table) {
        if (entry.key == key) return entry.value;
    }
    return std::nullopt;
}

}  // namespace kelposmgr::records
