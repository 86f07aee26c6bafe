/*
 * Holds the listener's destructor out of line, with an empty body.
 */
#include "ZVRtmpServerListener.h"

ZVRtmpServerListener::~ZVRtmpServerListener() {}
