"""A generated relational graph: customers buy products in timestamped transactions.

``make_relational_graph`` returns a HeteroData with node types "customer", "product" and
"transaction" (each with an int64 ``time`` and float ``x``) and both directions of both
foreign keys of a transaction:

- ("transaction", "of", "customer") and ("customer", "rev_of", "transaction"),
- ("transaction", "buys", "product") and ("product", "rev_buys", "transaction").

Every product has a hidden quality; its features show it through noise, and a
transaction's features carry its amount. The customer label ``y`` is 1 when the mean
quality of the products the customer bought is positive: a model must look two hops away
(customer <- transaction <- product) to predict it, so a GNN learns it and a model of the
customer's own features cannot. Times are days: a transaction happens after both its
customer's sign-up and its product's listing. Everything is vectorised; the W2 size
(1 M customers, 100 k products, 10 M transactions) takes a few seconds.
"""

from __future__ import annotations

import numpy as np
import torch
from torch_geometric.data import HeteroData

HORIZON = 3650  # days covered by the data


def make_relational_graph(
    num_customers: int,
    num_products: int,
    num_transactions: int,
    feature_dim: int = 8,
    seed: int = 0,
) -> HeteroData:
    if min(num_customers, num_products) < 1 or num_transactions < 0 or feature_dim < 2:
        raise ValueError("need at least one customer and product and feature_dim >= 2")
    rng = np.random.default_rng(seed)
    customer_time = rng.integers(0, HORIZON // 2, num_customers)
    product_time = rng.integers(0, HORIZON // 2, num_products)
    quality = rng.standard_normal(num_products).astype(np.float32)

    customer = rng.integers(0, num_customers, num_transactions)
    product = rng.integers(0, num_products, num_transactions)
    start = np.maximum(customer_time[customer], product_time[product])
    transaction_time = start + rng.integers(0, HORIZON - start)

    bought = np.bincount(customer, minlength=num_customers)
    quality_sum = np.bincount(customer, weights=quality[product], minlength=num_customers)
    label = (quality_sum > 0).astype(np.int64)  # mean quality > 0; no purchases: 0

    def features(count: int) -> np.ndarray:
        return rng.standard_normal((count, feature_dim), dtype=np.float32)

    product_x = features(num_products)
    product_x[:, 0] = quality + 0.3 * product_x[:, 0]
    transaction_x = features(num_transactions)
    transaction_x[:, 0] = np.log1p(rng.exponential(50.0, num_transactions)).astype(np.float32)
    customer_x = features(num_customers)
    customer_x[:, 0] = np.log1p(bought).astype(np.float32)

    data = HeteroData()
    data["customer"].x = torch.from_numpy(customer_x)
    data["customer"].time = torch.from_numpy(customer_time)
    data["customer"].y = torch.from_numpy(label)
    data["product"].x = torch.from_numpy(product_x)
    data["product"].time = torch.from_numpy(product_time)
    data["transaction"].x = torch.from_numpy(transaction_x)
    data["transaction"].time = torch.from_numpy(transaction_time)

    transaction_ids = torch.arange(num_transactions)
    to_customer = torch.stack([transaction_ids, torch.from_numpy(customer)])
    to_product = torch.stack([transaction_ids, torch.from_numpy(product)])
    data["transaction", "of", "customer"].edge_index = to_customer
    data["customer", "rev_of", "transaction"].edge_index = to_customer.flip(0)
    data["transaction", "buys", "product"].edge_index = to_product
    data["product", "rev_buys", "transaction"].edge_index = to_product.flip(0)
    return data


if __name__ == "__main__":
    print(make_relational_graph(1000, 100, 10_000))
