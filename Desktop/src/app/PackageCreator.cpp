#include "PackageCreator.h"

#include <sys/stat.h>

#include <set>

#include <boost/filesystem.hpp>

#include "Paths.h"
#include "Services.h"
#include "UserDefaults.h"
#include "ZVAppCi.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVPackager.h"
#include "ZVTransferHelpers.h"
#include "libZelvoController.h"

namespace {

std::wstring joinedRecipients(const std::vector<std::string>& emails)
{
    std::string joined;
    for (const auto& e : emails) {
        if (!joined.empty())
            joined += ", ";
        joined += e;
    }
    return ZVDesktopApp::FromUtf8(joined);
}

// The package name becomes a file name in the data folder: a name that
// reached us without the composer's checks must not leave that folder.
std::string packageFileStem(const std::string& name)
{
    std::string stem;
    for (char c : name)
        stem += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    while (!stem.empty() && stem[0] == '.')
        stem[0] = '_';
    return stem.empty() ? std::string("package") : stem;
}

// Package files handed out in this run; the facade may write a file only
// when its package closes, so the disk alone does not say a name is taken.
std::set<std::string>& packageFilesGiven()
{
    static std::set<std::string> given;
    return given;
}

bool sendPathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Adds one file of a selection; a file of size 0 carries nothing.
void addPackageFile(ZVCiCalls* ci, ZVTransferState* record, const boost::filesystem::path& file,
                    const std::string& inPackage, unsigned torNo)
{
    boost::system::error_code ec;
    const boost::uintmax_t size = boost::filesystem::file_size(file, ec);
    if (ec || size == 0)
        return;
    if (ci)
        ci->addToZelvoFile(ZVDesktopApp::FromUtf8(file.string()), ZVDesktopApp::FromUtf8(inPackage), torNo);
    record->m_files.push_back(ZVFileInfo(boost::filesystem::wpath(ZVDesktopApp::FromUtf8(file.string())), size / 1024));
}

// Every file below a folder, in the walk's order. Links are skipped, so a
// link inside the folder never pulls files from elsewhere into a package.
void addPackageFolder(ZVCiCalls* ci, ZVTransferState* record, const boost::filesystem::path& folder, unsigned torNo)
{
    namespace fs = boost::filesystem;
    const std::string top = folder.filename().string();
    const std::string base = folder.string();
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const fs::file_status st = fs::symlink_status(entry, ec);
        if (ec)
            break;
        if (fs::is_symlink(st)) {
            it.no_push();
            continue;
        }
        if (!fs::is_regular_file(st) || entry.filename() == ".DS_Store")
            continue;
        const std::string full = entry.string();
        std::string relative = full.substr(base.size());
        while (!relative.empty() && relative[0] == '/')
            relative.erase(0, 1);
        addPackageFile(ci, record, entry, top + "/" + relative, torNo);
    }
}

}   // namespace

std::string PackageCreator::packageFilePath(const std::string& name)
{
    const std::string folder = plat::Paths::join(plat::Paths::applicationSupport(), "dat");
    const std::string stem = packageFileStem(name);
    std::string path = plat::Paths::join(folder, stem + ".zelvo");
    for (unsigned n = 2; sendPathExists(path) || packageFilesGiven().count(path); ++n)
        path = plat::Paths::join(folder, stem + "-" + std::to_string(n) + ".zelvo");
    packageFilesGiven().insert(path);
    return path;
}

std::string PackageCreator::createPackage(const Contents& package)
{
    const std::string& name = package.name;
    const std::string& token = package.token;
    const int sendType = package.sendType;
    // Nothing is packaged once the model has gone with the engine.
    if (m_bridge.zvApp() == nullptr)
        return std::string();
    ZVDesktopApp& app = *m_bridge.zvApp();
    ZVCiCalls* ci = m_bridge.zvci();
    const std::string path = packageFilePath(name);
    unsigned torNo = 0;
    if (ci) {
        const int result = ci->createZelvoFile(ZVDesktopApp::FromUtf8(package.description),
                                               ZVDesktopApp::FromUtf8(path), ZVDesktopApp::FromUtf8(name), torNo);
        if (!libZelvoController::succeeded(result)) {
            ZVLOG_OBJ_ERROR(this, "Bridge: package \"%s\" not created: %d", name.c_str(), result);
            torNo = 0;
        }
    }
    ZVTransferState* record = new ZVTransferState(
        joinedRecipients(package.emails), ZVDesktopApp::FromUtf8(name), boost::filesystem::wpath(),
        ZVDesktopApp::FromUtf8(package.description), 1000, 0, package.sizeKB, 0, ZVTransferState::ZV_SENT,
        ZVTransferState::ZV_PACKAGING, false, torNo, 1);
    record->SetMessage(ZVDesktopApp::FromUtf8(package.subject), ZVDesktopApp::FromUtf8(package.message));
    if (sendType != 0 && package.emails.empty())
        record->m_counterpart = L"Web";
    if (sendType == 4)
        record->m_counterpart = L"Publisher";
    // The composer's channel upload (type 3) carries its channel's token
    // too; without it the service would not file the item in the channel.
    if (sendType == 4 || (sendType == 3 && !token.empty())) {
        record->m_publishToken = token;
        if (ci)
            ci->setPublishToken(torNo, token);
    }
    if (!package.thumbnailPng.empty()) {
        setThumbnail(package.thumbnailPng, torNo);
        record->SetImage(app.ImageFromPng(package.thumbnailPng));
    }
    for (const auto& f : package.files) {
        boost::system::error_code ec;
        // The engine seeds only full paths: a relative name from any caller
        // would be packaged and mailed, then never served.
        const boost::filesystem::path p(plat::Paths::absolute(f));
        if (boost::filesystem::is_directory(p, ec))
            addPackageFolder(ci, record, p, torNo);
        else
            addPackageFile(ci, record, p, p.filename().string(), torNo);
    }
    if (ci) {
        setTorrentAttribute(torNo, "packageName", name);
        if (!package.password.empty())
            ci->setPassword(torNo, package.password);
    }
    record->m_sendType = static_cast<std::uint32_t>(sendType);
    record->m_sendToWeb = sendType != 0;
    app.SendPackageEmail(record, true, false);
    adoptSentRecord(record);
    const std::string sender = libZelvoController::stringSetting("kEmailName");
    if (ci) {
        setLocalTorrentAttribute(torNo, "forwarder", sender);
        setLocalTorrentAttribute(torNo, "packager", sender);
    }
    return path;
}

void PackageCreator::forwardPackage(unsigned torNo, const std::string& name, const std::string& description,
                                    const std::vector<std::string>& emails, const std::string& subject,
                                    const std::string& message, int sendType)
{
    ZVCiCalls* ci = m_bridge.zvci();
    ZVCiTransferRecord status;
    // A running facade has its model.
    if (!ci || !ci->getTorrentStatus(torNo, status))
        return;
    ZVDesktopApp& app = *m_bridge.zvApp();
    const std::wstring counterpart = (!emails.empty() || sendType == 0) ? joinedRecipients(emails) : L"Web/IM";
    const std::int64_t kb = status.totalSize / 1024;
    ZVTransferState* record = new ZVTransferState(
        counterpart, ZVDesktopApp::FromUtf8(name), boost::filesystem::wpath(), ZVDesktopApp::FromUtf8(description),
        0, 0, static_cast<std::uint32_t>(kb), 100, ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE, false, torNo,
        1);
    for (const auto& f : status.files)
        record->m_files.push_back(ZVFileInfo(boost::filesystem::wpath(f.path), f.size / 1024));
    record->m_transferId = GetNextTransID(app.GetTransferMap(), torNo);
    record->m_created = ZVGetCurrentDateTime();
    record->SetMessage(ZVDesktopApp::FromUtf8(subject), ZVDesktopApp::FromUtf8(message));
    record->m_forwarded = true;
    record->m_sendToWeb = sendType != 0;
    record->m_sendType = static_cast<std::uint32_t>(sendType);
    std::uint32_t perMille = 0;
    if (libZelvoController::succeeded(ci->getPctAvailableOnPeers(torNo, perMille)))
        record->m_uploadProgress = perMille;
    if (record->m_uploadProgress == 1000) {
        record->m_state = ZVTransferState::ZV_COMPLETE;
        record->m_completed = ZVGetCurrentDateTime();
        app.OnUploadStarted(record);
    }
    record->SetImage(app.GetImageFromTransfer(record));
    setLocalTorrentAttribute(torNo, "forwarder", libZelvoController::stringSetting("kEmailName"));
    app.SendPackageEmail(record, false, true);
    adoptSentRecord(record);
}

void PackageCreator::adoptSentRecord(ZVTransferState* record)
{
    ZVDesktopApp& app = *m_bridge.zvApp();
    // The model's mail step adds the record it is handed; until a model
    // does, the sent list takes it here so that it is shown and not lost.
    const auto range = app.GetTransferMap().equal_range(record->m_torrentNumber);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == record)
            return;
    if (app.AddTransfer(record, true, false) < 0)
        delete record;
}

long long PackageCreator::packageSize(const std::vector<std::string>& paths)
{
    long long total = 0;
    for (const auto& p : paths) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            unsigned long long folder = 0;
            const ZVResult r =
                ZVPackager_getTotalFolderSize(boost::filesystem::wpath(ZVDesktopApp::FromUtf8(p)), &folder);
            if (r != ZV_OK)
                return static_cast<long long>(r);
            total += static_cast<long long>(folder);
        } else if (lstat(p.c_str(), &st) == 0) {
            total += static_cast<long long>(st.st_size);
        }
    }
    return total;
}

void PackageCreator::setThumbnail(const std::string& png, unsigned torNo)
{
    // PNG bytes exactly, without the terminating zero of a text attribute.
    if (ZVCiCalls* ci = m_bridge.zvci())
        ci->setTorrentAttribute(torNo, "thumbnail", png);
}

int PackageCreator::setTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    // Texts are stored with their terminating zero.
    ZVCiCalls* ci = m_bridge.zvci();
    return ci ? ci->setTorrentAttribute(torNo, name, value + std::string(1, '\0')) : ZV_ERR_NOT_RUNNING;
}

std::string PackageCreator::torrentAttribute(unsigned torNo, const std::string& name)
{
    ZVCiCalls* ci = m_bridge.zvci();
    return ci ? ci->getTorrentAttribute(torNo, name) : std::string();
}

int PackageCreator::setLocalTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    // Local attributes live in the model's facade, which reads them back.
    ZVAppCi* ci = m_bridge.zvApp() ? m_bridge.zvApp()->GetFacade() : nullptr;
    if (!ci)
        return ZV_ERR_NOT_RUNNING;
    const std::string text = value + std::string(1, '\0');
    return ci->setLocalTorrentAttribute(torNo, name, text.data(), static_cast<int>(text.size()));
}

std::string PackageCreator::localTorrentAttribute(unsigned torNo, const std::string& name)
{
    ZVAppCi* ci = m_bridge.zvApp() ? m_bridge.zvApp()->GetFacade() : nullptr;
    std::string value;
    if (!ci || !ci->getLocalTorrentAttribute(torNo, name, &value))
        return std::string();
    const std::size_t zero = value.find('\0');
    return zero == std::string::npos ? value : value.substr(0, zero);
}
