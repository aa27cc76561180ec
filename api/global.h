// The library's one stream object, for the exports and white-box tests.
#pragma once

class CZavDataStrm;
CZavDataStrm& TheZavDataStrm();
// Whether the library holds a Windows Sockets reference (from a successful
// Open to the next Close).
bool ZavHoldsNetReference();
