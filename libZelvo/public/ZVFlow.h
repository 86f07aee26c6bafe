#pragma once

// What a listener tells the parser or reader that called it: go on, or stop
// at once (it may then have destroyed that caller, which touches nothing
// more). New listener interfaces return a ZVFlow.
enum ZVFlow {
    ZV_GO_ON = 0,
    ZV_STOP = 1
};

// Listener interfaces whose integer results peers and callers already rely
// on keep them, and their callers read them here, where they arrive, so the
// two opposite meanings of 1 never meet in one place:
// the bencode handler's 1 means go on...
inline ZVFlow ZVFlow_fromGoOnCode(int result)
{
    return result == 1 ? ZV_GO_ON : ZV_STOP;
}
// ...the media readers' listeners' 1 means stop.
inline ZVFlow ZVFlow_fromStopCode(int result)
{
    return result == 1 ? ZV_STOP : ZV_GO_ON;
}
