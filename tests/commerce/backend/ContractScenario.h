#pragma once

// One demo customer's whole run against a commerce backend: sign-in by key
// and by phone, profile, ledger filters, an estimate beyond the balance, the
// catalog, a points purchase confirmed after two pending answers, a
// settlement and its replay, and an invoice applied for twice, then listed. Written against the interface,
// so that any backend serving the demo data can run it.

#include "commerce/backend/ICommerceBackend.h"

#include <QStringList>

struct ContractRun
{
    TelvoCommerce::CommerceResult<TelvoCommerce::AccountSession> byKey;
    TelvoCommerce::CommerceResult<TelvoCommerce::AccountSession> byPhone;
    TelvoCommerce::CommerceResult<TelvoCommerce::AccountProfile> profile;
    // All lines, recharges only, keyword "扣费".
    QList<TelvoCommerce::CommerceResult<TelvoCommerce::LedgerPage>> ledgers;
    TelvoCommerce::CommerceResult<TelvoCommerce::BillingEstimate> estimate;
    TelvoCommerce::CommerceResult<TelvoCommerce::CommerceCatalog> catalog;
    TelvoCommerce::CommerceResult<TelvoCommerce::CommerceOrder> order;
    TelvoCommerce::CommerceResult<TelvoCommerce::PaymentIntent> intent;
    // Until the order is no longer pending, at most five.
    QList<TelvoCommerce::CommerceResult<TelvoCommerce::CommerceOrder>> confirmations;
    TelvoCommerce::CommerceResult<TelvoCommerce::AccountProfile> afterRecharge;
    TelvoCommerce::CommerceResult<TelvoCommerce::LedgerPage> recharges;
    TelvoCommerce::CommerceResult<QList<TelvoCommerce::CommerceOrder>> orders;
    TelvoCommerce::CommerceResult<TelvoCommerce::BillingSettlement> settled;
    TelvoCommerce::CommerceResult<TelvoCommerce::BillingSettlement> replayed;
    TelvoCommerce::CommerceResult<TelvoCommerce::AccountProfile> afterSettlement;
    TelvoCommerce::CommerceResult<TelvoCommerce::InvoiceAvailableOrders> invoiceable;
    TelvoCommerce::CommerceResult<TelvoCommerce::InvoiceRecord> applied;
    TelvoCommerce::CommerceResult<TelvoCommerce::InvoiceRecord> appliedAgain;
    TelvoCommerce::CommerceResult<QList<TelvoCommerce::InvoiceRecord>> invoices;
    TelvoCommerce::CommerceResult<TelvoCommerce::InvoiceRecord> invoiceDetail;
};

// Runs the scenario; the backend must start from the demo data and answer
// two confirmations of a pending order as still pending.
ContractRun runContract(TelvoCommerce::ICommerceBackend &backend);

// Checks the run against the demo data (QCOMPARE: look at
// QTest::currentTestFailed() afterwards).
void checkContractRun(const ContractRun &run);

// Every field of every record of the run as "name=value", for comparing two
// runs: without times and what is made from them (order and invoice request
// numbers, the recharge ledger line's id), tokens, the offline payment flag
// and the ledger labels, which an HTTPS client derives by its own rules.
QStringList contractFields(const ContractRun &run);
