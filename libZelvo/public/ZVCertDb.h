#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Path of the CA file that TLS sockets verify servers against; empty until
// ZVCertDb_init has run.
extern std::string g_certFileName;

// Writes the built-in CA certificate to dir / "zelvoca.pem", once per
// process: the first call wins, later ones do nothing. Runs during start-up,
// before any network thread reads g_certFileName. The folder is made (with
// its parents) so that only its owner can write it. Throws
// boost::filesystem::filesystem_error when the folder or the file cannot be
// written; g_certFileName then still names the file, whose verification
// fails.
void ZVCertDb_init(const boost::filesystem::path& dir);

// The built-in certificate text, as written to the file.
const std::string& ZVCertDb_builtinPem();
