// Adapter setting fixture.
#include "tests/support/registry_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#endif

namespace zavtest {

#ifdef _WIN32
namespace {
// Puts the adapter setting into one of three states: key absent, key without a value, or key with
// a text value. Each state is rebuilt from the one before it, Value calling KeyWithoutValue and
// that calling KeyAbsent, so nothing from an earlier state is meant to carry over. Windows works
// on the registry itself; POSIX mirrors the key as folders and the value as a file below a
// temporary root that the constructor publishes in ZAVAPI_REGISTRY_ROOT.
const char* kKey = "SOFTWARE\\Kelvoran\\QVR";
const char* kValue = "ZavNetworkAdapterIpAddress";
}  // namespace

AdapterSetting::AdapterSetting() { KeyAbsent(); }
AdapterSetting::~AdapterSetting() { KeyAbsent(); }

void AdapterSetting::KeyAbsent() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kKey); }

void AdapterSetting::KeyWithoutValue() {
    KeyAbsent();
    HKEY k;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) == ERROR_SUCCESS)
        RegCloseKey(k);
}

void AdapterSetting::Value(const std::string& text) {
    KeyWithoutValue();
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
    // The stored size counts the terminating NUL: "abc" takes 4 bytes, and Read hands all 4 back.
    RegSetValueExA(k, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD(text.size() + 1));
    RegCloseKey(k);
}

bool AdapterSetting::Read(std::string* data) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    char buffer[256];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LONG r = RegQueryValueExA(k, kValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    data->assign(buffer, size);
    return true;
}

bool AdapterSetting::MakeReadOnly() { return false; }

#else

namespace fs = std::filesystem;

AdapterSetting::AdapterSetting() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/zavapi-registry-XXXXXX";
    m_root = mkdtemp(pattern);
    setenv("ZAVAPI_REGISTRY_ROOT", m_root.c_str(), 1);
}

AdapterSetting::~AdapterSetting() {
    KeyAbsent();
    unsetenv("ZAVAPI_REGISTRY_ROOT");
    fs::remove_all(m_root);
}

static std::string KeyDir(const std::string& root) {
    return root + "/HKEY_LOCAL_MACHINE/SOFTWARE/Kelvoran/QVR";
}

void AdapterSetting::KeyAbsent() {
    std::error_code ec;
    // MakeReadOnly may have left the folder at 0555, where its entries cannot be deleted; write
    // permission has to return before remove_all.
    if (fs::exists(KeyDir(m_root), ec)) chmod(KeyDir(m_root).c_str(), 0755);
    fs::remove_all(m_root + "/HKEY_LOCAL_MACHINE", ec);
}

void AdapterSetting::KeyWithoutValue() {
    KeyAbsent();
    fs::create_directories(KeyDir(m_root));
}

void AdapterSetting::Value(const std::string& text) {
    KeyWithoutValue();
    std::ofstream(KeyDir(m_root) + "/ZavNetworkAdapterIpAddress", std::ios::binary)
        .write(text.c_str(), std::streamsize(text.size() + 1));
}

bool AdapterSetting::Read(std::string* data) {
    std::ifstream in(KeyDir(m_root) + "/ZavNetworkAdapterIpAddress", std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool AdapterSetting::MakeReadOnly() {
    if (geteuid() == 0) return false;  // root may write anywhere
    // Mode 0555 stops entries being added to or removed from the folder. The key must already
    // exist, otherwise chmod fails and this returns false.
    return chmod(KeyDir(m_root).c_str(), 0555) == 0;
}

#endif

}  // namespace zavtest
