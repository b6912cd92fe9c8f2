/*
 * Each of the six folder queries returns an empty QString, without reading the environment or file
 * system.
 */
#include "platform/SpecialFolders.h"
namespace qub {
QString app_data_folder() { return {}; }
QString config_folder() { return {}; }
QString private_temp_folder() { return {}; }
QString runtime_folder() { return {}; }
QString program_path() { return {}; }
QString program_folder() { return {}; }
} // namespace qub
