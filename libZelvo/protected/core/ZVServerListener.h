#pragma once

// The server's owner: told whether any local HTTP stream or RTMP viewer is
// active. Core thread.
class ZVServerListener {
public:
    virtual ~ZVServerListener() {}
    virtual void onIdle(bool idle) = 0;
};
