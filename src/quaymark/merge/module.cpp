// Entry point of quaymark.merge.
#include "../binding/module.hpp"
#include "../boxcode/api.hpp"

namespace {

using namespace quaymark::binding;

bool merge_body(ModuleBody& body) {
    Ref boxcode = Ref::steal(body.import_sibling("boxcode"));
    if (!boxcode || !quaymark::boxcode::api::init(boxcode.get())) return false;
    return body.add("boxcode", boxcode.release());
}

PyModuleDef merge_module = {
    PyModuleDef_HEAD_INIT, "merge", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_merge() { return create_module(&merge_module, merge_body); }
