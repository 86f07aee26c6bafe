/*
 * Gives the profile its empty constructor and its virtual destructor.
 */
#include "ZVProfile.h"

ZVProfile::ZVProfile() {}

ZVProfile::~ZVProfile() {}
