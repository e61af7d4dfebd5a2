/*
 * Maps an evidence kind to fixed text in two spellings, capitalised and lower-case. Neither switch
 * has a default, so a value outside the enumerators falls through to the final return and reads as
 * attested.
 */
#include "ornavel/src/evidence/evidence.h"

namespace ornavel {

std::string_view evidence_name(Evidence e) {
    switch (e) {
        case Evidence::Signed: return "Signed";
        case Evidence::Deterministic: return "Deterministic";
        case Evidence::Attested: return "Attested";
    }
    return "Attested";  // unreachable for the three enumerators
}

std::string_view evidence_json_name(Evidence e) {
    switch (e) {
        case Evidence::Signed: return "signed";
        case Evidence::Deterministic: return "deterministic";
        case Evidence::Attested: return "attested";
    }
    return "attested";
}

}  // namespace ornavel
