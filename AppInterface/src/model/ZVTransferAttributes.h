#pragma once

// The stored form of a transfer's application records: the local transfer
// attribute "transferAttributes", a header (version, count) and count
// fixed-size records, all little-endian. Five versions exist; only the last
// is written, all are read. The layouts below are the bytes on disk (this
// code runs on little-endian hosts only).

#include <cstdint>
#include <string>
#include <vector>

#pragma pack(push, 4)

struct ZVTransferAttributes {
    uint32_t transferId;
    uint32_t direction;
    uint32_t uploadProgress;
    uint32_t downloadProgress;
    double created;
    double completed;
    char counterpart[1024]; // ISO-8859-1
};

struct ZVTransferAttributes2 {
    uint32_t transferId;
    uint32_t direction;
    uint32_t uploadProgress;
    uint32_t downloadProgress;
    double created;
    double completed;
    uint8_t downloadedOnce;
    uint8_t forwarded;
    uint8_t fromPlugin;
    char counterpart[1024]; // ISO-8859-1
    char path[260];         // UTF-8
    uint8_t padding;
};

struct ZVTransferAttributes3 {
    uint32_t transferId;
    uint32_t direction;
    uint32_t uploadProgress;
    uint32_t downloadProgress;
    double created;
    double completed;
    uint8_t downloadedOnce;
    uint8_t forwarded;
    uint8_t fromPlugin;
    uint8_t padding;
    int32_t downloadCount;
    char counterpart[1024]; // ISO-8859-1
    char path[260];         // UTF-8
};

struct ZVTransferAttributes4 {
    uint32_t transferId;
    uint32_t direction;
    uint32_t uploadProgress;
    uint32_t downloadProgress;
    double created;
    double completed;
    uint8_t downloadedOnce;
    uint8_t forwarded;
    uint8_t fromPlugin;
    uint8_t padding;
    int32_t downloadCount;
    char counterpart[1024]; // ISO-8859-1
    char channelAddress[1024];
    uint8_t keep;
    char path[260]; // UTF-8
    uint8_t padding2[3];
    uint32_t queued;
    uint8_t reserved[4];
};

struct ZVTransferAttributes5_25 {
    uint32_t transferId;
    uint32_t direction;
    uint32_t uploadProgress;
    uint32_t downloadProgress;
    double created;
    double completed;
    uint8_t downloadedOnce;
    uint8_t forwarded;
    uint8_t fromPlugin;
    uint8_t padding;
    int32_t downloadCount;
    char counterpart[4096]; // UTF-8
    char channelAddress[1024];
    uint8_t keep;
    char path[260]; // UTF-8
    uint8_t padding2[3];
    uint32_t queued;
    uint8_t reserved[4];
};

#pragma pack(pop)

static_assert(sizeof(ZVTransferAttributes) == 1056, "version 1 record");
static_assert(sizeof(ZVTransferAttributes2) == 1320, "version 2 record");
static_assert(sizeof(ZVTransferAttributes3) == 1324, "version 3 record");
static_assert(sizeof(ZVTransferAttributes4) == 2360, "version 4 record");
static_assert(sizeof(ZVTransferAttributes5_25) == 5432, "version 5 record");

// The older form of version 5: records of 5440 bytes whose first 5432 bytes
// are laid out as a version-5 record; the last 8 are not read.
static const uint32_t ZV_ATTRIBUTES5_23_SIZE = 5440;
static const uint32_t ZV_ATTRIBUTES_HEADER = 8;
static const char* const ZV_TRANSFER_ATTRIBUTES_NAME = "transferAttributes";

// 0 for a blob shorter than 4 bytes or whose first word is outside 1..5.
uint32_t ZVAttributeVersion(const std::string& blob);

// Each copies the records out when the blob is of that version and its
// length is exactly count records and the header; else out stays empty and
// the answer is false.
bool ZVLoadAttributes(const std::string& blob, std::vector<ZVTransferAttributes>& out);
bool ZVLoadAttributes2(const std::string& blob, std::vector<ZVTransferAttributes2>& out);
bool ZVLoadAttributes3(const std::string& blob, std::vector<ZVTransferAttributes3>& out);
bool ZVLoadAttributes4(const std::string& blob, std::vector<ZVTransferAttributes4>& out);
// Also takes the older 5440-byte form, through ZVLoadAttributes5_23.
bool ZVLoadAttributes5_25(const std::string& blob, std::vector<ZVTransferAttributes5_25>& out);
// count records of the older form at records, each 5440 bytes on from the
// last, converted field by field.
void ZVLoadAttributes5_23(ZVTransferAttributes5_25* out, const unsigned char* records, uint32_t count);

// Any version read as version-5 records, made safe to use: every text ends
// within its field, progress is at most 1000, and a record whose direction
// names no list (4 or more) is dropped (counted in refused). Answers the
// version, 0 for a blob that is none of the five; an empty out with a known
// version is a blob whose length does not match its count.
uint32_t ZVReadTransferAttributes(const std::string& blob, std::vector<ZVTransferAttributes5_25>& out,
                                  uint32_t* refused = nullptr);
