// Its bodies are all in the header; this unit makes the header compile alone.
#include "ZVSilentApp.h"
