#include "ZVException.h"

ZVException::~ZVException() {}
