#pragma once

// aria2c as a test peer: only what the test names itself, on IPv4, nothing
// it would find on its own (no DHT, local peer discovery or peer exchange),
// no preallocation and no periodic summary on the output.

#include <string>
#include <vector>

namespace zvtest {

// The program and the options every test gives it; a test appends its own.
inline std::vector<std::string> aria2Args()
{
    return {"aria2c",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--file-allocation=none",
            "--summary-interval=0",
            "--disable-ipv6=true"};
}

// The same as the start of a shell command.
inline std::string aria2Command()
{
    std::string out;
    for (const std::string& a : aria2Args())
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// aria2Args() followed by `extra`.
inline std::vector<std::string> aria2Args(const std::vector<std::string>& extra)
{
    std::vector<std::string> out = aria2Args();
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace zvtest
