#include "actions/apps.hpp"
