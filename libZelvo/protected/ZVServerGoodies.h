#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZVServer;

// The engine status document ("/data"): every registered transfer with its
// connections and rates, the totals, the version and the connectivity
// verdicts, as JSON. Core thread; holds the server's mutex while it reads.
std::vector<char> ZVServerGoodiesJson_createJsonResponse(ZVServer& server);

// The status page ("/"), which polls the document on the given port.
std::string ZVServerGoodiesHandler_goodiesHtml(uint16_t port);

// The document's name for a proxy, never with its password.
class ZVProxySettings;
std::string ZVServerGoodies_proxyText(const ZVProxySettings* proxy);
