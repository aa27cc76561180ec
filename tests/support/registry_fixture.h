// Puts the adapter setting into a chosen state for a test: the real
// registry on Windows, a private stand-in folder on POSIX.
#pragma once

#include <string>

namespace zavtest {

class AdapterSetting {
public:
    AdapterSetting();   // starts with the key absent
    ~AdapterSetting();  // removes what the test created
    void KeyAbsent();
    void KeyWithoutValue();
    void Value(const std::string& text);
    // The value as stored now; false when it does not exist.
    bool Read(std::string* data);
    // Makes the key readable but not writable; false where that cannot be
    // arranged (Windows under an administrator, POSIX as root).
    bool MakeReadOnly();

private:
    std::string m_root;
};

}  // namespace zavtest
