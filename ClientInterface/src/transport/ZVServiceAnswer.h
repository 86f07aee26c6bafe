#pragma once

#include <string>

class ZVStanza;

// Small readers shared by the service messages' answer parsers.
namespace ZVServiceAnswer {
// The child in the service namespace with the local name (any case).
const ZVStanza* child(const ZVStanza* parent, const char* local);
// Its text; empty when the child is missing.
const std::string& childText(const ZVStanza* parent, const char* local);
// The unqualified child (no namespace).
const ZVStanza* plainChild(const ZVStanza* parent, const char* local);
// Whether the element's tag is local in the service namespace, or
// unqualified when plain is true (case ignored).
bool isNamed(const ZVStanza& element, const char* local, bool plain);
// "<empty>" for an empty text, for the fault warnings.
const char* orEmpty(const std::string& text);
} // namespace ZVServiceAnswer
