// The Windows registry under HKEY_LOCAL_MACHINE.
#include <windows.h>

#include <cstring>

#include "sys/registry.h"

namespace sys {

// A key already open is closed first, so a failed open leaves no key at all, and QueryValue and
// SetString then fail.
bool RegistryKey::OpenReadWrite(const char* subKey) {
    Close();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    m_handle = key;
    return true;
}

// On entry size is the buffer's capacity, on Ok the length of the data; on any other result, such
// as a buffer too small, it stays unchanged.
RegQuery RegistryKey::QueryValue(const char* name, uint8_t* buffer, uint32_t* size) {
    if (m_handle == nullptr) return RegQuery::Failed;
    DWORD len = *size;
    LONG r = RegQueryValueExA(static_cast<HKEY>(m_handle), name, nullptr, nullptr, buffer, &len);
    if (r == ERROR_FILE_NOT_FOUND) return RegQuery::NotFound;
    if (r != ERROR_SUCCESS) return RegQuery::Failed;
    *size = len;
    return RegQuery::Ok;
}

bool RegistryKey::SetString(const char* name, const char* text) {
    if (m_handle == nullptr) return false;
    // The length of REG_SZ data includes the terminating zero: "abc" is stored as 4 bytes.
    DWORD len = DWORD(std::strlen(text) + 1);
    return RegSetValueExA(static_cast<HKEY>(m_handle), name, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text), len) == ERROR_SUCCESS;
}

void RegistryKey::Close() {
    if (m_handle != nullptr) RegCloseKey(static_cast<HKEY>(m_handle));
    // Cleared so that a second Close does not close the handle again.
    m_handle = nullptr;
}

}  // namespace sys
