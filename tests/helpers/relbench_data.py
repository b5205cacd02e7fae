"""A small relational database built with relbench's own classes, its graph and a task.

A shop: ``customers`` (sign-up time, age, region, a short free-text note), ``products``
(no time: a static catalogue; price, category) and ``transactions`` (time, amount, foreign
keys to both). relbench's ``make_pkey_fkey_graph`` turns it into a HeteroData with a
torch_frame ``TensorFrame`` per table as ``data[table].tf``, ``time`` in seconds on the timed
tables and both directions of each foreign key. The text column is embedded by a tiny
deterministic embedder defined here (nothing is downloaded).

``ActiveTask`` is an entity task in relbench's form: at each of a few timestamps, will a
customer who has signed up buy anything in the next 14 days? Customers have a hidden
activity level that their past transactions show, so a model that looks at a customer's
transactions can learn it. ``PurchaseTask`` is a recommendation task on the same database:
which products will a customer buy in the next 14 days?
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import torch
from relbench.base import Database, Dataset, EntityTask, RecommendationTask, Table, TaskType
from relbench.modeling.graph import make_pkey_fkey_graph
from torch_frame import stype
from torch_frame.config.text_embedder import TextEmbedderConfig
from torch_geometric.data import HeteroData

START = pd.Timestamp("2024-01-01")
DAYS = 120
WORDS = ["gold", "new", "loyal", "student", "family", "pro", "sale", "quiet"]


def _nanoseconds(times):
    # relbench's to_unix_time takes datetime64 values as nanoseconds; pandas 3 may pick
    # another unit for generated times.
    return pd.Series(times).astype("datetime64[ns]").to_numpy()


class CharacterEmbedder:
    """Text to a fixed 8-dimensional vector: counts of character codes modulo 8, scaled."""

    dim = 8

    def __call__(self, sentences: list[str]) -> torch.Tensor:
        out = torch.zeros(len(sentences), self.dim)
        for i, sentence in enumerate(sentences):
            for char in sentence:
                out[i, ord(char) % self.dim] += 1.0
        return out / out.sum(dim=1, keepdim=True).clamp(min=1.0)


class ShopDataset(Dataset):
    """The shop's database, generated with a fixed seed (a few hundred rows per table)."""

    val_timestamp = START + pd.Timedelta(days=80)
    test_timestamp = START + pd.Timedelta(days=100)

    def __init__(self, num_customers=60, num_products=25, num_transactions=900, seed=0):
        self.num_customers = num_customers
        self.num_products = num_products
        self.num_transactions = num_transactions
        self.seed = seed

    def make_db(self) -> Database:
        rng = np.random.default_rng(self.seed)
        nc, npr, nt = self.num_customers, self.num_products, self.num_transactions
        # Customers in order of sign-up (primary keys follow row order, as relbench requires).
        signup = np.sort(rng.integers(0, DAYS // 2, nc))
        activity = rng.gamma(0.6, 1.0, nc)  # hidden: who buys often
        customers = pd.DataFrame(
            {
                "customer_id": np.arange(nc),
                "signup": _nanoseconds(START + pd.to_timedelta(signup, unit="D")),
                "age": rng.integers(18, 80, nc).astype(float),
                "region": rng.choice(["north", "south", "east", "west"], nc),
                "note": [" ".join(rng.choice(WORDS, 2)) for _ in range(nc)],
            }
        )
        products = pd.DataFrame(
            {
                "product_id": np.arange(npr),
                "price": np.round(rng.lognormal(3.0, 0.5, npr), 2),
                "category": rng.choice(["food", "tools", "toys"], npr),
            }
        )
        buyer = rng.choice(nc, nt, p=activity / activity.sum())
        # A transaction happens after its buyer's sign-up; rows in time order.
        day = signup[buyer] + rng.random(nt) * (DAYS - signup[buyer])
        order = np.argsort(day, kind="stable")
        buyer, day = buyer[order], day[order]
        transactions = pd.DataFrame(
            {
                "transaction_id": np.arange(nt),
                "customer_id": buyer,
                "product_id": rng.integers(0, npr, nt),
                "timestamp": _nanoseconds(
                    START + pd.to_timedelta(np.round(day * 86_400), unit="s")
                ),
                "amount": np.round(rng.lognormal(2.0, 0.7, nt), 2),
            }
        )
        return Database(
            {
                "customers": Table(customers, {}, pkey_col="customer_id", time_col="signup"),
                "products": Table(products, {}, pkey_col="product_id"),
                "transactions": Table(
                    transactions,
                    {"customer_id": "customers", "product_id": "products"},
                    pkey_col="transaction_id",
                    time_col="timestamp",
                ),
            }
        )


COLUMN_STYPES = {
    "customers": {
        "signup": stype.timestamp,
        "age": stype.numerical,
        "region": stype.categorical,
        "note": stype.text_embedded,
    },
    "products": {"price": stype.numerical, "category": stype.categorical},
    "transactions": {"timestamp": stype.timestamp, "amount": stype.numerical},
}


def _known_and_next(db: Database, timestamp, timedelta) -> tuple[pd.DataFrame, pd.DataFrame]:
    """(the customers signed up by ``timestamp``, the transactions in the ``timedelta`` after
    it)."""
    customers = db.table_dict["customers"].df
    transactions = db.table_dict["transactions"].df
    window = transactions[
        (transactions["timestamp"] > timestamp)
        & (transactions["timestamp"] <= timestamp + timedelta)
    ]
    return customers[customers["signup"] <= timestamp], window


class ActiveTask(EntityTask):
    """Binary: does a customer who has signed up by the timestamp buy in the next 14 days?"""

    task_type = TaskType.BINARY_CLASSIFICATION
    entity_col = "customer_id"
    entity_table = "customers"
    time_col = "timestamp"
    target_col = "active"
    timedelta = pd.Timedelta(days=14)
    metrics: list = []

    def make_table(self, db: Database, timestamps: pd.Series) -> Table:
        frames = []
        for timestamp in timestamps:
            known, window = _known_and_next(db, timestamp, self.timedelta)
            frames.append(
                pd.DataFrame(
                    {
                        "timestamp": _nanoseconds(pd.Series(timestamp, index=known.index)),
                        "customer_id": known["customer_id"].to_numpy(),
                        "active": known["customer_id"]
                        .isin(window["customer_id"])
                        .to_numpy()
                        .astype(int),
                    }
                )
            )
        return Table(
            pd.concat(frames, ignore_index=True),
            {"customer_id": "customers"},
            pkey_col=None,
            time_col="timestamp",
        )


class PurchaseTask(RecommendationTask):
    """Link prediction: the products a customer who has signed up by each timestamp buys in
    the 14 days after it."""

    task_type = TaskType.RECOMMENDATION
    src_entity_col = "customer_id"
    src_entity_table = "customers"
    dst_entity_col = "product_id"
    dst_entity_table = "products"
    time_col = "timestamp"
    timedelta = pd.Timedelta(days=14)
    eval_k = 5
    metrics: list = []

    def make_table(self, db: Database, timestamps: pd.Series) -> Table:
        frames = []
        for timestamp in timestamps:
            known, window = _known_and_next(db, timestamp, self.timedelta)
            window = window[window["customer_id"].isin(known["customer_id"])]
            bought = window.groupby("customer_id")["product_id"].agg(
                lambda products: sorted(set(products))
            )
            frames.append(
                pd.DataFrame(
                    {
                        "timestamp": _nanoseconds(pd.Series(timestamp, index=bought.index)),
                        "customer_id": bought.index.to_numpy(),
                        "product_id": bought.to_list(),
                    }
                )
            )
        return Table(
            pd.concat(frames, ignore_index=True),
            {"customer_id": "customers", "product_id": "products"},
            pkey_col=None,
            time_col="timestamp",
        )


def shop_graph(dataset: ShopDataset | None = None) -> tuple[HeteroData, dict, ActiveTask]:
    """(relbench's HeteroData of the shop database, its column stats, the entity task)."""
    dataset = ShopDataset() if dataset is None else dataset
    task = ActiveTask(dataset)
    db = task.get_db()
    data, col_stats = make_pkey_fkey_graph(
        db,
        {table: dict(columns) for table, columns in COLUMN_STYPES.items()},
        text_embedder_cfg=TextEmbedderConfig(text_embedder=CharacterEmbedder()),
    )
    return data, col_stats, task
