#pragma once

// What a transfer reports through onStatusUpdate. The values cross into the
// client's stored records, so they are fixed; 1, 2, 4 and 5 are the client's own.
enum ZVTorrentStatusCode {
    ZV_STATUS_IO_ERROR = 3,
    ZV_STATUS_FILE_COLLISION = 6,
    ZV_STATUS_INIT_FAILED = 7,
    ZV_STATUS_STREAM_CLOSED = 8,
    ZV_STATUS_STREAM_STARTED = 9,
    ZV_STATUS_RENAME_FAILURE = 10
};
