#include "persist/hash_store.h"

#include "text/unicode.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace kv::persist {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'H', '1'};
constexpr std::size_t kHeader = 8;
constexpr std::size_t kDigest = 16;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint32_t read_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Closes a descriptor on every path out of a scope.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the error close() gives (0 when none).
    int close_checked() noexcept {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Error code of a call given up because the signal check asked to stop.
constexpr int kInterrupted = -1;

StoreStatus status_of(int e) {
    if (e == kInterrupted) return {StoreStatus::Kind::Interrupted};
    return StoreStatus::os(e);
}

// After EINTR: true to retry the call (the signal check raised nothing).
bool retry_after_signal(SignalCheck check) { return !check || check(); }

// open() retried on EINTR (opening a pipe blocks until the other end opens);
// the descriptor, or -1 with `err` set.
int open_retry(const char* path, int flags, mode_t mode, SignalCheck check, int& err) {
    while (true) {
        int fd = ::open(path, flags, mode);
        if (fd >= 0) return fd;
        if (errno == EINTR && retry_after_signal(check)) continue;
        err = errno == EINTR ? kInterrupted : errno;
        return -1;
    }
}

// Writes all bytes; 0 or the errno of the failure.
int write_all(int fd, const char* p, std::size_t n, SignalCheck check) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                if (retry_after_signal(check)) continue;
                return kInterrupted;
            }
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// fsync() retried on EINTR; file systems that cannot sync (EINVAL, ENOTSUP)
// count as synced.
int sync_file(int fd, SignalCheck check) {
    while (::fsync(fd) != 0) {
        if (errno == EINVAL || errno == ENOTSUP) return 0;
        if (errno != EINTR) return errno;
        if (!retry_after_signal(check)) return kInterrupted;
    }
    return 0;
}

// Reads up to n bytes at `offset`; the number read (short only at end of file)
// or -1 on an error.
ssize_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

StoreStatus write_in_place(const std::string& path, const std::string& image, SignalCheck check) {
    int err = 0;
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, check, err));
    if (fd.get() < 0) return status_of(err);
    if (int e = write_all(fd.get(), image.data(), image.size(), check)) return status_of(e);
    if (int e = fd.close_checked()) return StoreStatus::os(e);
    return {};
}

// Temporary names of a store: ".<name>.<pid>.<n>.tmp" beside it. The name is
// cut short enough that the temporary name stays within NAME_MAX.
std::string temp_prefix(const std::string& base) {
    std::string prefix(1, '.');
    prefix.append(base, 0, 96);
    prefix.push_back('.');
    return prefix;
}

// Leftovers older than this are removed even when their writer's process id
// has been reused by a live process.
constexpr time_t kStaleSeconds = 3600;

bool process_alive(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Removes the temporary files that killed saves of this store left behind. A
// writer holds an exclusive flock on its temporary file from before it has a
// name until it is renamed or removed, so a file whose lock can be taken has no
// writer left; the process-id test covers the moment between a named file's
// creation and its lock.
void sweep_leftovers(const std::string& dir, const std::string& base) {
    const std::string prefix = temp_prefix(base);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    int dfd = ::dirfd(d);
    time_t now = ::time(nullptr);
    while (dirent* ent = ::readdir(d)) {
        std::string_view name(ent->d_name);
        if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - 4) != ".tmp")
            continue;
        // The rest is "<pid>.<n>".
        std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        std::size_t dot = mid.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == mid.size() ||
            mid.find_first_not_of("0123456789.") != std::string_view::npos ||
            mid.find('.', dot + 1) != std::string_view::npos || dot > 9)
            continue;
        long pid = std::stol(std::string(mid.substr(0, dot)));
        Fd fd(::openat(dfd, ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
        if (process_alive(pid) && now - st.st_mtime < kStaleSeconds) continue;
        // Remove it only while the name still denotes the file that was checked.
        struct stat now_st;
        if (::fstatat(dfd, ent->d_name, &now_st, AT_SYMLINK_NOFOLLOW) == 0 &&
            now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino)
            ::unlinkat(dfd, ent->d_name, 0);
    }
    ::closedir(d);
}

// Gives an unnamed temporary file (already written) a temporary name in the
// store's directory. 0, or the errno when the file system offers no way.
int link_unnamed(int fd, const std::string& tmp) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int e = errno;
    if (e == EEXIST) return e;
    // Without /proc, AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH).
    if (::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : e;
}

// Writes the image to a fresh file next to `path`, syncs it and renames it
// over `path`. `keep_mode` carries the permission bits of the file replaced.
StoreStatus write_replacing(const std::string& path, const std::string& image,
                            const mode_t* keep_mode, SignalCheck check) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir_name = dir.empty() ? std::string(".") : dir;
    std::string stem = dir + temp_prefix(base) + std::to_string(::getpid()) + ".";
    static unsigned counter = 0;

    sweep_leftovers(dir, base);

    // Fills a temporary file; a kill while it runs leaves an unnamed file nothing
    // (the kernel frees it) and a named one locked by nobody (swept later).
    auto fill = [&](int fd) -> int {
        ::flock(fd, LOCK_EX | LOCK_NB);  // never contended: the file is new
        // A replaced store keeps its permission bits; a new one has 0666 less the umask.
        if (keep_mode) ::fchmod(fd, *keep_mode);
        if (int e = write_all(fd, image.data(), image.size(), check)) return e;
        return sync_file(fd, check);
    };

    std::string tmp;
    int err = 0;
    int raw_fd = open_retry(dir_name.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666, check, err);
    bool named = false;
    if (raw_fd < 0) {
        // No O_TMPFILE on this file system (or kernel): a named temporary file.
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return status_of(err);
    } else {
        Fd fd(raw_fd);
        if (int e = fill(fd.get())) return status_of(e);
        int e = EEXIST;
        for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
            tmp = stem + std::to_string(++counter) + ".tmp";
            e = link_unnamed(fd.get(), tmp);
        }
        if (e == 0) {
            named = true;
            if (::rename(tmp.c_str(), path.c_str()) != 0) {
                int re = errno;
                ::unlink(tmp.c_str());
                return StoreStatus::os(re);
            }
            // Closing now releases the lock only after the rename.
            if (int ce = fd.close_checked()) return StoreStatus::os(ce);
        }
        // Not linkable here: start again with a named file.
    }
    if (!named) {
        raw_fd = -1;
        for (int attempt = 0; attempt < 64 && raw_fd < 0; ++attempt) {
            tmp = stem + std::to_string(++counter) + ".tmp";
            raw_fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, check,
                                err);
            if (raw_fd < 0 && err != EEXIST) return status_of(err);
        }
        if (raw_fd < 0) return StoreStatus::os(EEXIST);
        Fd fd(raw_fd);
        auto fail = [&](int e) {
            ::unlink(tmp.c_str());
            return status_of(e);
        };
        if (int e = fill(fd.get())) return fail(e);
        if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
        if (int e = fd.close_checked()) return StoreStatus::os(e);
    }

    // Make the rename itself durable; the data is already safe either way.
    Fd dfd(::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

}  // namespace

bool parse_hex_digest(std::string_view s, Digest& out) {
    s = text::trim_white_space(s);
    if (s.size() != 2 * kDigest) return false;
    for (std::size_t k = 0; k < kDigest; ++k) {
        auto a = static_cast<unsigned char>(s[2 * k]);
        auto b = static_cast<unsigned char>(s[2 * k + 1]);
        int lo = hex_value(b);
        if (lo < 0) return false;
        if (a == '+') {
            out[k] = static_cast<unsigned char>(lo);
            continue;
        }
        int hi = hex_value(a);
        if (hi < 0) return false;
        out[k] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::string os_error_message(int code) {
    char buf[256];
    // glibc's strerror_r returns the text; the POSIX one returns a status.
    auto pick = [&](auto r) -> const char* {
        if constexpr (std::is_same_v<decltype(r), int>)
            return r == 0 ? buf : "Unknown error";
        else
            return r;
    };
    buf[0] = '\0';
    std::string msg = pick(::strerror_r(code, buf, sizeof buf));
    msg += " (os error ";
    msg += std::to_string(code);
    msg += ')';
    return msg;
}

StoreStatus save_hash_store(std::string_view path_view, std::vector<Digest>& digests,
                            SignalCheck check) {
    if (path_view.find('\0') != std::string_view::npos) return {StoreStatus::Kind::NulInPath};
    if (digests.size() > UINT32_MAX) return {StoreStatus::Kind::TooMany};
    std::sort(digests.begin(), digests.end());

    std::string image;
    image.reserve(kHeader + kDigest * digests.size());
    image.append(kMagic, sizeof kMagic);
    auto n = static_cast<std::uint32_t>(digests.size());
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    for (const Digest& d : digests) image.append(reinterpret_cast<const char*>(d.data()), kDigest);

    std::string path(path_view);
    if (path.empty()) return StoreStatus::os(ENOENT);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return StoreStatus::os(EISDIR);
        // Devices and pipes cannot be replaced; they are written as they are.
        if (!S_ISREG(st.st_mode)) return write_in_place(path, image, check);
        // Replacing a store takes the same right as rewriting it.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return StoreStatus::os(errno);
        mode_t mode = st.st_mode & 07777;
        // Through a symbolic link the file it names is replaced, not the link.
        struct stat lst;
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) return StoreStatus::os(errno);
            path = real;
            std::free(real);
        }
        return write_replacing(path, image, &mode, check);
    }
    int e = errno;
    if (e != ENOENT) return StoreStatus::os(e);
    // A name ending in '/' can only be a directory.
    if (path.back() == '/') return StoreStatus::os(EISDIR);
    // A dangling link: nothing to preserve, so create the file it names.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return write_in_place(path, image, check);
    return write_replacing(path, image, nullptr, check);
}

StoreStatus load_hash_store(std::string_view path_view, std::string& raw, std::uint32_t& count,
                            SignalCheck check) {
    if (path_view.find('\0') != std::string_view::npos) return {StoreStatus::Kind::NulInPath};
    std::string path(path_view);
    int err = 0;
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0, check, err));
    if (fd.get() < 0) return status_of(err);

    // The size is only a first guess: the file may change while it is read.
    struct stat st;
    std::size_t guess = 0;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        guess = static_cast<std::size_t>(st.st_size);
    raw.clear();
    raw.resize(std::max<std::size_t>(guess + 1, 4096));
    std::size_t len = 0;
    while (true) {
        if (len == raw.size()) raw.resize(raw.size() * 2);
        ssize_t r = ::read(fd.get(), raw.data() + len, raw.size() - len);
        if (r < 0) {
            if (errno == EINTR) {
                if (retry_after_signal(check)) continue;
                return {StoreStatus::Kind::Interrupted};
            }
            return StoreStatus::os(errno);
        }
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    raw.resize(len);

    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    if (len < kHeader || std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return {StoreStatus::Kind::InvalidFormat};
    count = read_le32(p + 4);
    if (len < kHeader + kDigest * static_cast<std::uint64_t>(count))
        return {StoreStatus::Kind::Truncated};
    return {};
}

std::optional<bool> probe_hash_store(std::string_view path_view, const Digest& target) {
    if (path_view.find('\0') != std::string_view::npos) return std::nullopt;
    std::string path(path_view);
    // O_NONBLOCK: opening a pipe must not wait for a writer (it is refused below).
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHeader) return std::nullopt;

    unsigned char header[kHeader];
    if (pread_full(fd.get(), header, kHeader, 0) != static_cast<ssize_t>(kHeader))
        return std::nullopt;
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
    std::uint64_t n = read_le32(header + 4);
    if (size < kHeader + kDigest * n) return std::nullopt;
    if (n == 0) return false;

    // Every read is checked for length: a file cut short after the size check
    // gives None, never a read past its end.
    constexpr std::uint64_t kBlock = 256;  // digests read at once near the end
    std::uint64_t lo = 0;
    std::uint64_t hi = n;
    unsigned char block[kBlock * kDigest];
    while (lo < hi) {
        if (hi - lo <= kBlock) {
            // Finish the same search on one read of the remaining range.
            std::size_t bytes = static_cast<std::size_t>((hi - lo) * kDigest);
            if (pread_full(fd.get(), block, bytes, kHeader + kDigest * lo) !=
                static_cast<ssize_t>(bytes))
                return std::nullopt;
            const std::uint64_t base = lo;
            while (lo < hi) {
                std::uint64_t mid = lo + (hi - lo) / 2;
                int c = std::memcmp(block + (mid - base) * kDigest, target.data(), kDigest);
                if (c == 0) return true;
                if (c > 0)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return false;
        }
        std::uint64_t mid = lo + (hi - lo) / 2;
        unsigned char digest[kDigest];
        if (pread_full(fd.get(), digest, kDigest, kHeader + kDigest * mid) !=
            static_cast<ssize_t>(kDigest))
            return std::nullopt;
        int c = std::memcmp(digest, target.data(), kDigest);
        if (c == 0) return true;
        if (c > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

}  // namespace kv::persist
