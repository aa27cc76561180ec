// File-backed stand-in for the registry: a key is a directory, a value is a
// file holding its data bytes. Only the fixed key and value names of the
// library reach it; a name with a path component is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "sys/registry.h"

namespace sys {
namespace {

std::string Root() {
    const char* r = std::getenv("ZAVAPI_REGISTRY_ROOT");
    return (r != nullptr && r[0] != 0) ? r : "/etc/zavapi/registry";
}

bool PlainName(const char* name) {
    return name[0] != 0 && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

struct Key {
    std::string dir;
};

}  // namespace

bool RegistryKey::OpenReadWrite(const char* subKey) {
    Close();
    std::string dir = Root() + "/HKEY_LOCAL_MACHINE/";
    for (const char* p = subKey; *p != 0; ++p) {
        if (*p == '/') return false;
        dir += (*p == '\\') ? '/' : *p;
    }
    if (!subKey[0] || dir.find("/../") != std::string::npos) return false;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Read and write rights on the key: list, read and create its values.
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return false;
    m_handle = new (std::nothrow) Key{dir};
    if (m_handle == nullptr) return false;
    return true;
}

RegQuery RegistryKey::QueryValue(const char* name, uint8_t* buffer, uint32_t* size) {
    auto* key = static_cast<Key*>(m_handle);
    if (key == nullptr || !PlainName(name)) return RegQuery::Failed;
    int fd = ::open((key->dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RegQuery::NotFound : RegQuery::Failed;
    struct stat st{};
    RegQuery result = RegQuery::Failed;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= *size) {
        ssize_t n = ::read(fd, buffer, *size);
        if (n >= 0 && n == st.st_size) {
            *size = uint32_t(n);
            result = RegQuery::Ok;
        }
    }
    ::close(fd);
    return result;
}

// The folder is the administrator's, written by hand: a reader of the
// settings leaves it as it found it (a file of one NUL byte that a library
// put there would only puzzle whoever looks).
bool RegistryKey::SetString(const char*, const char*) { return false; }

void RegistryKey::Close() {
    delete static_cast<Key*>(m_handle);
    m_handle = nullptr;
}

}  // namespace sys
