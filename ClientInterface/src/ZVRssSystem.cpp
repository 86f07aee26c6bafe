/*
 * Stores the loader, poster and directory it is given; tick does nothing and handleHttpResult
 * claims no message.
 */
#include "ZVRssSystem.h"

ZVRssSystem::ZVRssSystem() {}

ZVRssSystem::~ZVRssSystem() {}

void ZVRssSystem::initialize(const Loader& loader, const Poster& poster, const boost::filesystem::wpath& directory)
{
    m_loader = loader;
    m_poster = poster;
    m_directory = directory;
}

void ZVRssSystem::shutdown()
{
    // Releases whatever the two functions have bound; the directory stays set.
    m_loader.clear();
    m_poster.clear();
}

void ZVRssSystem::tick() {}

bool ZVRssSystem::handleHttpResult(ZVCoreMsg*) { return false; }
