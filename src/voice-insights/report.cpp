/*
 * Names each Perspective in lower case; any value other than Relationship or General names
 * business.
 */
#include "corvane/insights/report.h"

namespace corvane::insights {

const char* perspective_name(Perspective p) {
  switch (p) {
    case Perspective::Relationship: return "relationship";
    case Perspective::General: return "general";
    default: return "business";
  }
}

}  // namespace corvane::insights
