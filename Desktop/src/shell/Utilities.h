#pragma once

#include <string>

// Identifiers, the single-instance question, the default folders and the
// edition logo.
class Utilities {
public:
    // 32 upper-case hexadecimal digits of a new random (version 4) UUID.
    static std::string utilitiesGUID32();
    // Whether another copy of the application holds the single-instance lock.
    static bool isAppRunning();
    static void checkDefaultSaveDir();
    // Name of the edition logo image for the account's "brandLevel".
    static std::string getLogoImage();
    static std::string logoForBrandLevel(const std::string& brandLevel);
};

// Media types of file extensions: 0 music, 1 video, 2 image, 3 document, 4 other.
int ZVMediaTypeForExtension(const std::string& path);
bool isImage(const std::string& path);
bool isVideo(const std::string& path);
bool isValidEmail(const std::string& text);
bool containsForbiddenCharacter(const std::string& packageName);
bool HaveDemoInfo();
bool NotOldEnough();
// The same with the current year given.
bool NotOldEnough(int currentYear);
