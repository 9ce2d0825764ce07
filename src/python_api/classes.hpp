// The Python classes of the module and the shared handles they hold.
#pragma once

#include "python_api/conversions.hpp"

#include <variant>

namespace fenlo::py {

// One shared circuit handle per semiring, in tag order.
using RCVariant = std::variant<SharedCircuit<LogProb>, SharedCircuit<MaxProduct>, SharedCircuit<Fuzzy>,
                               SharedCircuit<Boolean>, SharedCircuit<ProbGradient>,
                               SharedCircuit<CriticalExplanation>>;

struct PyReactiveCircuit {
  PyObject_HEAD
  RCVariant circuit;
};

// Creates the ReactiveCircuit type; the caller owns the result.
Ref make_reactive_circuit_type();
// A new ReactiveCircuit object holding `circuit`.
Ref wrap_circuit(RCVariant circuit);

}  // namespace fenlo::py
