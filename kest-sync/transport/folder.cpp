#include "transport/folder.h"
