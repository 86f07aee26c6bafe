/*
 * Starts each transfer record as not private, with torrent number 0.
 */
#include "ZVTorrentStatus.h"

ZVTorrentStatus::ZVTorrentStatus() : m_torrentNumber(0), m_private(false) {}

ZVTorrentStatus::~ZVTorrentStatus() {}
