#pragma once

#include <memory>

namespace plat {

class RunLoop;
class UserDefaults;
class CredentialStore;
class SystemFacts;
class Shell;
class SingleInstance;
class Notifier;
class Reachability;
class Clipboard;

// The platform services of the running client, installed once at launch
// (the Qt backends) or by a test (the fakes). The shell's classes of class
// methods reach the platform through it. Not owned, but for reachability:
// its question blocks on a worker of its own, which may still be asking
// when the shell or a test has let the object go, so each worker holds it.
struct Services {
    RunLoop* runLoop = nullptr;
    UserDefaults* defaults = nullptr;
    CredentialStore* credentials = nullptr;
    SystemFacts* facts = nullptr;
    Shell* shell = nullptr;
    SingleInstance* instance = nullptr;
    Notifier* notifier = nullptr;
    std::shared_ptr<Reachability> reachability;
    Clipboard* clipboard = nullptr;
};

Services& services();

} // namespace plat
