// The library's one stream object, for the exports and white-box tests.
#pragma once

class CZavDataStrm;
CZavDataStrm& TheZavDataStrm();
