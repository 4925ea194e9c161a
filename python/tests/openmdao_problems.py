"""OpenMDAO's own example problems, each built without a driver, for the MMADriver tests.

Each builder returns a set-up-ready ``om.Problem`` whose model has its design
variables, objective and constraints; the tests give it a driver.
"""

import numpy as np
import openmdao.api as om
from openmdao.test_suite.components.paraboloid import Paraboloid
from openmdao.test_suite.components.paraboloid_invalid_region import (
    Paraboloid as InvalidRegionParaboloid,
)
from openmdao.test_suite.components.paraboloid_problem import ParaboloidProblem
from openmdao.test_suite.components.sellar import SellarDerivatives
from openmdao.test_suite.components.three_bar_truss import ThreeBarTruss
from openmdao.test_suite.test_examples.beam_optimization.components.compliance_comp import (
    ComplianceComp,
)
from openmdao.test_suite.test_examples.beam_optimization.components.local_stiffness_matrix_comp import (  # noqa: E501
    LocalStiffnessMatrixComp,
)
from openmdao.test_suite.test_examples.beam_optimization.components.moment_comp import (
    MomentOfInertiaComp,
)
from openmdao.test_suite.test_examples.beam_optimization.components.states_comp import StatesComp
from openmdao.test_suite.test_examples.beam_optimization.components.volume_comp import VolumeComp


def paraboloid():
    """min (x-3)^2 + xy + (y+4)^2 - 3 s.t. y - x <= -15 in [-50, 50]^2."""
    return ParaboloidProblem(reports=False)


def paraboloid_model(constraint, **limits):
    """The paraboloid with one constraint of the caller's form and limits."""
    prob = om.Problem(reports=False)
    model = prob.model
    model.add_subsystem("comp", Paraboloid(), promotes=["*"])
    model.add_subsystem("con", om.ExecComp(f"c = {constraint}"), promotes=["*"])
    model.set_input_defaults("x", 50.0)
    model.set_input_defaults("y", 50.0)
    model.add_design_var("x", lower=-50.0, upper=50.0)
    model.add_design_var("y", lower=-50.0, upper=50.0)
    model.add_objective("f_xy")
    model.add_constraint("c", **limits)
    return prob


def paraboloid_invalid_region(invalid_x):
    """The constrained paraboloid whose model raises AnalysisError for x in ``invalid_x``."""
    prob = om.Problem(reports=False)
    model = prob.model
    model.add_subsystem("comp", InvalidRegionParaboloid(invalid_x=invalid_x), promotes=["*"])
    model.add_subsystem("con", om.ExecComp("c = y - x"), promotes=["*"])
    model.set_input_defaults("x", 50.0)
    model.set_input_defaults("y", 50.0)
    model.add_design_var("x", lower=-50.0, upper=50.0)
    model.add_design_var("y", lower=-50.0, upper=50.0)
    model.add_objective("f_xy")
    model.add_constraint("c", upper=-15.0)
    return prob


def paraboloid_lower():
    """The same optimum through a lower limit: x - y >= 15."""
    return paraboloid_model("x - y", lower=15.0)


def paraboloid_two_sided():
    """The same optimum through both limits: -100 <= y - x <= -15."""
    return paraboloid_model("y - x", lower=-100.0, upper=-15.0)


def paraboloid_linear():
    """The constraint declared linear: its Jacobian is computed once."""
    return paraboloid_model("y - x", upper=-15.0, linear=True)


def paraboloid_scaled(constraint_scaler=2.0):
    """The same optimum with ref/ref0 and scaler/adder on every variable."""
    prob = om.Problem(reports=False)
    model = prob.model
    model.add_subsystem("comp", Paraboloid(), promotes=["*"])
    model.add_subsystem("con", om.ExecComp("c = y - x"), promotes=["*"])
    model.set_input_defaults("x", 50.0)
    model.set_input_defaults("y", 50.0)
    model.add_design_var("x", lower=-50.0, upper=50.0, ref=10.0, ref0=-5.0)
    model.add_design_var("y", lower=-50.0, upper=50.0, scaler=0.1, adder=3.0)
    model.add_objective("f_xy", ref=100.0)
    model.add_constraint("c", upper=-15.0, scaler=constraint_scaler, adder=1.0)
    return prob


def paraboloid_negative_scaler():
    """The constraint scaled by -0.5: its upper limit is a lower one in driver scaling.

    OpenMDAO's SLSQP driver keeps it an upper limit, so that its optimum is
    the unconstrained one; this model has no SLSQP reference of its own.
    """
    return paraboloid_scaled(constraint_scaler=-0.5)


def sellar():
    """The Sellar problem: two coupled disciplines solved by Gauss-Seidel iterations."""
    prob = om.Problem(
        SellarDerivatives(
            nonlinear_solver=om.NonlinearBlockGS(atol=1e-14, rtol=1e-14, iprint=-1),
            linear_solver=om.ScipyKrylov,
        ),
        reports=False,
    )
    model = prob.model
    model.add_design_var("x", lower=0.0, upper=10.0)
    model.add_design_var("z", lower=np.array([-10.0, 0.0]), upper=np.array([10.0, 10.0]))
    model.add_objective("obj")
    model.add_constraint("con1", upper=0.0)
    model.add_constraint("con2", upper=0.0)
    return prob


def three_bar_truss():
    """Least mass of three steel bars whose stresses stay below yield (finite differences)."""
    prob = om.Problem(reports=False)
    model = prob.model
    for name in ("area1", "area2", "area3"):
        model.set_input_defaults(name, 5.0, units="cm**2")
        model.add_design_var(name, lower=0.01, upper=10.0)
    for name in ("mat1", "mat2", "mat3"):
        model.set_input_defaults(name, 3.0)
    model.add_subsystem("comp", ThreeBarTruss(), promotes=["*"])
    model.add_objective("mass")
    model.add_constraint("stress", upper=1.0)
    return prob


class Beam(om.Group):
    """The cantilever beam of OpenMDAO's documentation from its test-suite components.

    The documentation's BeamGroup declares compliance (about 2.4e4 at the
    optimum) and volume (0.01) unscaled, so that the volume's multiplier is
    about 7e6; here both carry a ``ref`` of their size, which both drivers see.
    """

    def setup(self):
        elements, volume, length, width = 50, 0.01, 1.0, 0.1
        force = np.zeros(2 * (elements + 1))
        force[-2] = -1.0
        kw = dict(num_elements=elements)
        self.add_subsystem("I_comp", MomentOfInertiaComp(**kw, b=width), promotes_inputs=["h"])
        self.add_subsystem("stiffness", LocalStiffnessMatrixComp(**kw, E=1.0, L=length))
        self.add_subsystem("states", StatesComp(**kw, force_vector=force))
        self.add_subsystem("compliance_comp", ComplianceComp(**kw, force_vector=force))
        volume_comp = VolumeComp(**kw, b=width, L=length)
        self.add_subsystem("volume_comp", volume_comp, promotes_inputs=["h"])
        self.connect("I_comp.I", "stiffness.I")
        self.connect("stiffness.K_local", "states.K_local")
        self.connect("states.d", "compliance_comp.displacements", src_indices=np.arange(force.size))
        self.add_design_var("h", lower=1e-2, upper=10.0)
        self.add_objective("compliance_comp.compliance", ref=1e4)
        self.add_constraint("volume_comp.volume", equals=volume, ref=volume)


def beam():
    """Least compliance of a cantilever at a given volume: 50 heights, one equality."""
    return om.Problem(model=Beam(), reports=False)


class Chain(om.ExplicitComponent):
    """g_i = 1/x_i + 1/x_(i+1): each constraint couples two neighbours (sparse partials)."""

    def initialize(self):
        self.options.declare("n", types=int)

    def setup(self):
        n = self.options["n"]
        self.add_input("x", np.ones(n))
        self.add_output("g", np.ones(n - 1))
        rows = np.repeat(np.arange(n - 1), 2)
        cols = np.stack([np.arange(n - 1), np.arange(1, n)], axis=1).ravel()
        self.declare_partials("g", "x", rows=rows, cols=cols)

    def compute(self, inputs, outputs):
        x = inputs["x"]
        outputs["g"] = 1.0 / x[:-1] + 1.0 / x[1:]

    def compute_partials(self, inputs, partials):
        x = inputs["x"]
        partials["g", "x"] = np.stack([-1.0 / x[:-1] ** 2, -1.0 / x[1:] ** 2], axis=1).ravel()


def chain(n=30):
    """min sum(x) s.t. 1/x_i + 1/x_(i+1) <= 1: many local constraints, optimum x = 2 (n even)."""
    prob = om.Problem(reports=False)
    model = prob.model
    model.add_subsystem("chain", Chain(n=n), promotes=["*"])
    model.add_subsystem("total", om.ExecComp("f = sum(x)", x=np.ones(n)), promotes=["*"])
    model.set_input_defaults("x", np.linspace(3.0, 5.0, n))
    model.add_design_var("x", lower=0.5, upper=10.0)
    model.add_objective("f")
    model.add_constraint("g", upper=1.0)
    return prob


PROBLEMS = {
    "paraboloid": paraboloid,
    "paraboloid-lower": paraboloid_lower,
    "paraboloid-two-sided": paraboloid_two_sided,
    "paraboloid-linear": paraboloid_linear,
    "paraboloid-scaled": paraboloid_scaled,
    "sellar": sellar,
    "three-bar-truss": three_bar_truss,
    "beam": beam,
    "chain": chain,
}


def solve(make, driver):
    """Run ``driver`` on a fresh problem; return the problem and run_driver's result."""
    prob = make()
    prob.driver = driver
    prob.setup()
    prob.set_solver_print(level=-1)
    outcome = prob.run_driver()
    return prob, outcome


def design(prob):
    """All design variables of a solved problem in model units, as one vector."""
    return np.concatenate([np.ravel(prob.get_val(name)) for name in prob.driver._designvars])


def objective(prob):
    return float(np.ravel(prob.get_val(next(iter(prob.driver._objs))))[0])
