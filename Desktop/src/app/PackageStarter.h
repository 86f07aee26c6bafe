#pragma once

// Starts a waiting received transfer into a folder: the application
// model's start verb, which the package opener needs but the model does not
// offer yet. Whoever owns the model installs one in the opener; while none
// is installed, a transfer that should start stays waiting in its list.

#include <string>

class ZVTransferState;

class PackageStarter {
public:
    virtual ~PackageStarter() {}
    // A ZVResult; password empty for none.
    virtual int startTorrent(ZVTransferState* record, const std::wstring& folder, const std::string& password) = 0;
    // The package asks for a password: the password sheet, which starts
    // the transfer itself once the user gave one.
    virtual void askPassword(ZVTransferState* record, const std::wstring& folder) = 0;
};
