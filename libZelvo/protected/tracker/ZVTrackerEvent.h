#pragma once

// The event an announce reports to the tracker; the values are the wire's.
enum ZVTrackerEvent {
    ZV_TRACKER_EVENT_NONE = 0,
    ZV_TRACKER_EVENT_STARTED = 1,
    ZV_TRACKER_EVENT_STOPPED = 2,
    ZV_TRACKER_EVENT_COMPLETED = 3,
};
