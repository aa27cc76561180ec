// One key of the machine's settings store (HKEY_LOCAL_MACHINE).
//
// Windows: the registry. POSIX: a directory tree under a root folder
// (/etc/zavapi/registry, or $ZAVAPI_REGISTRY_ROOT), where the key
// "SOFTWARE\Kelvoran\QVR" is <root>/HKEY_LOCAL_MACHINE/SOFTWARE/Kelvoran/QVR
// and a value is a file of the value's name holding its data bytes.
#pragma once

#include <cstdint>

namespace sys {

enum class RegQuery { Ok, NotFound, Failed };

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens an existing key with read and write rights; never creates it.
    bool OpenReadWrite(const char* subKey);
    // Reads the value's data into buffer (capacity *size); *size gets the
    // number of bytes read. Failed also covers data larger than the buffer.
    RegQuery QueryValue(const char* name, uint8_t* buffer, uint32_t* size);
    // Windows: stores a string value (REG_SZ) including its terminator.
    // POSIX: stores nothing and returns false; the folder's files are the
    // administrator's.
    bool SetString(const char* name, const char* text);
    void Close();

private:
    void* m_handle = nullptr;
};

}  // namespace sys
