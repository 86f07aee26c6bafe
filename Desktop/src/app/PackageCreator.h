#pragma once

// Turns what the composer assembled into a new package in the facade and a
// sent-list record handed to the model's mail step, forwards a package the
// client holds to new recipients, measures a selection before it is
// packaged, and reads and writes a package's attributes (the package's own,
// which travel with it, and the local ones the model keeps). Main thread
// only.

#include <cstdint>
#include <string>
#include <vector>

class ZVTransferState;
class libZelvoController;

class PackageCreator {
public:
    explicit PackageCreator(libZelvoController& bridge) : m_bridge(bridge) {}

    // What the composer assembled for a new package.
    struct Contents {
        std::vector<std::string> files;
        std::string name;
        std::string description;
        std::uint32_t sizeKB = 0;
        // PNG bytes; empty: none.
        std::string thumbnailPng;
        std::vector<std::string> emails;
        std::string subject;
        std::string message;
        std::string password;
        int sendType = 0;
        // The channel's token of a publication or a channel upload.
        std::string token;
    };
    // Answers the path of the new package file.
    std::string createPackage(const Contents& package);
    void forwardPackage(unsigned torNo, const std::string& name, const std::string& description,
                        const std::vector<std::string>& emails, const std::string& subject,
                        const std::string& message, int sendType);
    // The bytes of a selection, or a negative facade result when a folder
    // could not be measured.
    static long long packageSize(const std::vector<std::string>& paths);
    // The file a new package of that name is written to: in the data folder,
    // never one that a package of the same name already uses.
    static std::string packageFilePath(const std::string& name);

    void setThumbnail(const std::string& png, unsigned torNo);
    int setTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value);
    std::string torrentAttribute(unsigned torNo, const std::string& name);
    int setLocalTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value);
    std::string localTorrentAttribute(unsigned torNo, const std::string& name);

private:
    // Gives the model a sent record that its mail step did not take.
    void adoptSentRecord(ZVTransferState* record);

    libZelvoController& m_bridge;
};
