#include "dplane/cea_info.h"

namespace dplane {

ceaGlobalInfo CeaInfo;

}  // namespace dplane
