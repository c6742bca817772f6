/*
 * Keeps a directory as a bounded queue whose order lives in the file names, so it can be rebuilt
 * from the directory alone. Put and List both go through ListLocked, which parses the names,
 * raises next_ past the highest one and reads the contents; Put then writes under the next number
 * and trims from the oldest end. The calls that touch files hold mutex_ throughout, so next_ and
 * the files change together within one Spool object.
 */
#include "common/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/files.hpp"

namespace kelposmgr::files {
namespace {

constexpr std::string_view kSuffix = ".json";
// An entry is "<20 decimal digits>.json": the fixed width keeps names in the order of their
// sequence numbers.
constexpr size_t kDigits = 20;
constexpr size_t kMaxEntrySize = 1u << 20;

bool ParseName(std::string_view name, uint64_t& sequence) {
    if (name.size() != kDigits + kSuffix.size() || !name.ends_with(kSuffix)) return false;
    const char* first = name.data();
    const char* last = first + kDigits;
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(first, last, sequence).ptr == last;
}

std::string MakeName(uint64_t sequence) {
    std::string digits = std::to_string(sequence);
    // A uint64_t has at most 20 digits, so the subtraction cannot wrap; 42 becomes eighteen zeros,
    // "42" and the suffix.
    return std::string(kDigits - digits.size(), '0') + digits + std::string(kSuffix);
}

}  // namespace

Spool::Spool(std::string dir, size_t max_entries, size_t max_bytes)
    : dir_(std::move(dir)), max_entries_(max_entries), max_bytes_(max_bytes) {}

std::vector<Spool::Entry> Spool::ListLocked(std::vector<std::string>* dropped) {
    std::vector<Entry> entries;
    auto names = ListNames(dir_);
    if (!names) return entries;
    std::sort(names->begin(), names->end());
    for (auto& name : *names) {
        uint64_t sequence = 0;
        if (!ParseName(name, sequence)) continue;
        // Raised before the read, so a number stays used even when its file proves unreadable and
        // is removed.
        next_ = std::max(next_, sequence + 1);
        auto data = ReadRegularNoFollow(dir_ + "/" + name, kMaxEntrySize);
        if (!data) {
            if (dropped) dropped->push_back(name + ": " + data.error().message());
            (void)::unlink((dir_ + "/" + name).c_str());  // unreadable for good: nothing to keep
            continue;
        }
        entries.push_back({std::move(name), std::move(*data)});
    }
    return entries;
}

std::vector<Spool::Entry> Spool::List(std::vector<std::string>* dropped) {
    std::lock_guard lock(mutex_);
    return ListLocked(dropped);
}

Expected<std::vector<Spool::Entry>> Spool::Put(std::string_view data) {
    std::lock_guard lock(mutex_);
    MakeDirs(dir_, 0700);
    auto entries = ListLocked(nullptr);
    const std::string name = MakeName(std::max<uint64_t>(next_, 1));
    // Written before anything is dropped: a failed write leaves the older entries in place and the
    // number unused.
    if (Error err = WriteFileAtomic(dir_ + "/" + name, data, 0600)) return Fail(err);
    next_ = std::max<uint64_t>(next_, 1) + 1;

    // the new entry counts; the oldest go first until both bounds hold
    size_t count = entries.size() + 1;
    size_t bytes = data.size();
    for (const auto& entry : entries) bytes += entry.data.size();
    std::vector<Entry> dropped;
    // The list was made before the write, so the new entry is never a candidate, even when it
    // alone exceeds max_bytes_. With max_entries_ 3 and three older entries, count starts at 4 and
    // one removal meets that bound.
    for (auto& entry : entries) {
        if (count <= max_entries_ && bytes <= max_bytes_) break;
        if (::unlink((dir_ + "/" + entry.name).c_str()) != 0) continue;
        --count;
        bytes -= entry.data.size();
        dropped.push_back(std::move(entry));
    }
    return dropped;
}

Error Spool::Replace(const std::string& name, std::string_view data) {
    std::lock_guard lock(mutex_);
    const std::string path = dir_ + "/" + name;
    // an entry removed meanwhile stays removed
    if (IsMissing(path)) return PathError("open", path, ENOENT);
    return WriteFileAtomic(path, data, 0600);
}

Error Spool::Remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    const std::string path = dir_ + "/" + name;
    // An entry already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return {};
}

}  // namespace kelposmgr::files
